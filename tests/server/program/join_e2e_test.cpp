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
#include <thread>

namespace {

// Server uuids name the record files; client uuids are what a client presents.
const char *const OP_SERVER = "00000000-0000-1000-8000-0000000000a1";
const char *const OP_CLIENT = "7e000000-0000-4000-8000-0000000000a1";
const char *const EVE_SERVER = "00000000-0000-1000-8000-0000000000e5";
const char *const EVE_CLIENT = "7e000000-0000-4000-8000-0000000000e5";
const char *const STRANGER_CLIENT = "7e000000-0000-4000-8000-0000000000f0";
const char *const DAN_SERVER = "00000000-0000-1000-8000-0000000000d4";
const char *const DAN_CLIENT = "7e000000-0000-4000-8000-0000000000d4";
const char *const MAL_SERVER = "00000000-0000-1000-8000-0000000000b7";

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

// The server's answer to a request for god mode: 1 on, 0 off, -1 none.
int _godmode_asked(net_test_client_t &client)
{
    packet_godmode_t ask{1};
    net_test_frame_t frame;
    packet_godmode_t answer{};
    if (!client.send_packet(PACKET_GODMODE, packet_godmode_write, ask) || !client.wait_for(PACKET_GODMODE, &frame) ||
        !net_test_client_t::decode(frame, packet_godmode_read, &answer))
        return -1;
    return answer.on;
}

// Waits for a chat or notice line holding needle.
bool _message_seen(net_test_client_t &client, const std::string &needle)
{
    net_test_frame_t frame;
    while (client.wait_for(PACKET_MESSAGE, &frame)) {
        packet_message_t message{};
        if (net_test_client_t::decode(frame, packet_message_read, &message) &&
            std::string(message.text).find(needle) != std::string::npos)
            return true;
    }
    return false;
}

size_t _count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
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
        _uuid(EVE_SERVER, eve_server);
        _uuid(DAN_CLIENT, dan_client);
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
              std::vector<net_test_frame_t> *ready, const char *password = "", const char *local = nullptr)
    {
        ASSERT_TRUE(client.connect(server.port, "127.0.0.1", local));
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
    uint8_t refused(const char *name, const uint8_t uuid[16], bool *closed, const char *password = "",
                    const char *local = nullptr)
    {
        net_test_client_t client;
        EXPECT_TRUE(client.connect(server.port, "127.0.0.1", local));
        packet_handshake_response_t response{};
        response.status = 255;
        EXPECT_TRUE(client.handshake(name, uuid, &response, password));
        *closed = client.wait_closed(5000);
        return response.status;
    }
    temp_dir_t tmp;
    net_test_server_t server;
    uint8_t op_server[16], op_client[16], eve_client[16], stranger_client[16], eve_server[16], dan_client[16];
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

// Every client hears each player's server uuid (PLAYER_JOIN). A newcomer who
// presents the operator's as its own client identity gets a record of its own
// and none of the operator's rights, whether the operator is listed in the
// configuration file or granted by --op; the launcher's --op naming its
// player's client identity still makes that player an operator.
TEST_F(JoinEndToEnd, ClientIdentityEqualToAnOperatorsServerUuidGetsNoRights)
{
    tmp.write("server.json", std::string("{\"server\": {\"ops\": [\"") + OP_SERVER + "\"]}}");
    const std::vector<std::string> runs[] = {
        {"--config=" + tmp.file("server.json")},
        {std::string("--op=") + OP_SERVER},
        {std::string("--op=") + OP_CLIENT},
    };
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args.back());
        ASSERT_TRUE(server.start(tmp, args));
        std::vector<net_test_frame_t> ready;
        net_test_client_t op;
        ASSERT_NO_FATAL_FAILURE(join(op, "Op", op_client, &ready));
        EXPECT_EQ(_godmode_asked(op), 1) << "the operator itself";

        packet_player_join_t heard{};
        {
            net_test_client_t mallory;
            ASSERT_NO_FATAL_FAILURE(join(mallory, "Mallory", stranger_client, &ready));
            net_test_frame_t frame;
            ASSERT_TRUE(mallory.wait_for(PACKET_PLAYER_JOIN, &frame));
            ASSERT_TRUE(net_test_client_t::decode(frame, packet_player_join_read, &heard));
            ASSERT_STREQ(heard.name, "Op");
            ASSERT_EQ(memcmp(heard.uuid, op_server, 16), 0) << "every client hears the server uuid";
        }
        net_test_client_t mal;
        ASSERT_NO_FATAL_FAILURE(join(mal, "Mal", heard.uuid, &ready));
        EXPECT_NE(_godmode_seen(ready), 1);
        EXPECT_EQ(_godmode_asked(mal), 0) << "operator rights through a stolen server uuid";
        EXPECT_EQ(_godmode_asked(op), 1) << "the operator keeps its own";
        ASSERT_EQ(server.stop(), 0);
    }
}

// Mal joined while the white list was empty, presenting the operator's server
// uuid as her identity; the list now names that uuid and lets in its owner
// alone.
TEST_F(JoinEndToEnd, WhiteListedServerUuidAdmitsNobodyWhoPresentsItAsIdentity)
{
    tmp.write(std::string("worlds/default/players/") + MAL_SERVER + ".json",
              _record(MAL_SERVER, OP_SERVER, "Mal", "DEFAULT", ""));
    tmp.write("server.json", std::string("{\"server\": {\"whitelist\": [\"") + OP_SERVER + "\"]}}");
    ASSERT_TRUE(server.start(tmp, {"--config=" + tmp.file("server.json")}));
    bool closed = false;
    EXPECT_EQ(refused("Mal", op_server, &closed), JOIN_STATUS_REJECTED) << "an outsider with the listed uuid";
    EXPECT_TRUE(closed);
    EXPECT_EQ(refused("Mallory", stranger_client, &closed), JOIN_STATUS_REJECTED);
    net_test_client_t op;
    std::vector<net_test_frame_t> ready;
    ASSERT_NO_FATAL_FAILURE(join(op, "Op", op_client, &ready));
}

// Eve is banned by server uuid and Dan by a name he has since left behind
// (his record keeps it). Neither gets in under another name; Eve, presenting
// her own server uuid as a new identity, can only come in as a new player
// with none of the rights the lists give her record.
TEST_F(JoinEndToEnd, BanHoldsAcrossRenamesAndANewIdentityCarriesNoRights)
{
    tmp.write(std::string("worlds/default/players/") + DAN_SERVER + ".json",
              std::string("{\"uuid\": \"") + DAN_SERVER + "\", \"client_uuid\": \"" + DAN_CLIENT +
                  "\", \"name\": \"Dan\", \"last_names\": [\"Dave\"]}");
    tmp.write("server.json", std::string("{\"server\": {\"banlist\": [\"") + EVE_SERVER + "\", \"Dave\"], \"ops\": [\"" +
                                 EVE_SERVER + "\"]}}");
    ASSERT_TRUE(server.start(tmp, {"--config=" + tmp.file("server.json")}));
    struct {
        const char *name;
        const uint8_t *uuid;
        uint8_t status;
    } cases[] = {
        {"Eve", eve_client, JOIN_STATUS_BANNED},
        {"Evelyn", eve_client, JOIN_STATUS_BANNED},
        {"Dan", dan_client, JOIN_STATUS_BANNED},
        {"Daniel", dan_client, JOIN_STATUS_BANNED},
        {"Dave", stranger_client, JOIN_STATUS_REJECTED}, // the left-behind name is still Dan's
        {"Eve", eve_server, JOIN_STATUS_REJECTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool closed = false;
        EXPECT_EQ(refused(c.name, c.uuid, &closed), c.status);
        EXPECT_TRUE(closed);
    }
    net_test_client_t evie;
    std::vector<net_test_frame_t> ready;
    ASSERT_NO_FATAL_FAILURE(join(evie, "Evie", eve_server, &ready));
    EXPECT_NE(_godmode_seen(ready), 1);
    EXPECT_EQ(_godmode_asked(evie), 0) << "a banned operator's rights through her own server uuid";
}

// Op owns "Op". Names that read as "Op" once control or invisible characters
// and outer spaces are dropped are refused, in the handshake and in a rename;
// a rename the record takes is stored and shown cleaned.
TEST_F(JoinEndToEnd, NamesAreCleanedBeforeTheirOwnerIsChecked)
{
    ASSERT_TRUE(server.start(tmp));
    std::vector<net_test_frame_t> ready;
    net_test_client_t op;
    ASSERT_NO_FATAL_FAILURE(join(op, "Op", op_client, &ready));
    const char *const disguises[] = {"O\x01p", "Op\x7f", " Op ", "O\xe2\x80\x8bp", "\xe2\x80\xaeOp", "O\xc2\x9dp"};
    for (const char *disguise : disguises) {
        SCOPED_TRACE(testing::PrintToString(std::string(disguise)));
        bool closed = false;
        EXPECT_EQ(refused(disguise, stranger_client, &closed), JOIN_STATUS_REJECTED) << "in the handshake";
    }
    net_test_client_t eve;
    ASSERT_NO_FATAL_FAILURE(join(eve, "Eve", eve_client, &ready));
    for (const char *disguise : disguises) {
        SCOPED_TRACE(testing::PrintToString(std::string(disguise)));
        packet_player_rename_t rename{};
        snprintf(rename.name, sizeof rename.name, "%s", disguise);
        ASSERT_TRUE(eve.send_packet(PACKET_PLAYER_RENAME, packet_player_rename_write, rename));
        EXPECT_TRUE(_message_seen(eve, "The name 'Op' belongs to another player")) << "in a rename";
    }
    packet_player_rename_t rename{};
    snprintf(rename.name, sizeof rename.name, "%s", "Eve\x01lyn");
    ASSERT_TRUE(eve.send_packet(PACKET_PLAYER_RENAME, packet_player_rename_write, rename));
    net_test_frame_t frame;
    ASSERT_TRUE(op.wait_for(PACKET_PLAYER_RENAME, &frame));
    packet_player_rename_t shown{};
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_player_rename_read, &shown));
    EXPECT_STREQ(shown.name, "Evelyn") << "the first rename the others see";
    EXPECT_TRUE(server.wait_log("Player renamed 'Eve' -> 'Evelyn'")) << server.log();
    ASSERT_EQ(server.stop(), 0);
    const std::string record = test_read_file(tmp.file(std::string("worlds/default/players/") + EVE_SERVER + ".json"));
    EXPECT_NE(record.find("\"name\": \"Evelyn\""), std::string::npos) << record;
}

// Five wrong passwords in a minute shut the address out: the next guess and
// then the right password get the wrong-password status, the log says so
// once, and another address still gets in.
TEST_F(JoinEndToEnd, WrongPasswordsShutTheirAddressOut)
{
    ASSERT_TRUE(server.start(tmp, {"--server.password=open sesame"}));
    bool closed = false;
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(refused("Op", op_client, &closed, "guess"), JOIN_STATUS_WRONG_PASSWORD) << i;
    EXPECT_EQ(refused("Op", op_client, &closed, "open sesame"), JOIN_STATUS_WRONG_PASSWORD)
        << "the right password from a shut-out address";
    EXPECT_TRUE(closed);
    net_test_client_t other;
    std::vector<net_test_frame_t> ready;
    ASSERT_NO_FATAL_FAILURE(join(other, "Op", op_client, &ready, "open sesame", "127.0.0.2"));
    ASSERT_TRUE(server.wait_log("Too many wrong passwords from 127.0.0.1: its handshakes are refused for 300 s"));
    const std::string log = server.log();
    EXPECT_EQ(_count(log, "Too many wrong passwords"), 1u) << log;
    EXPECT_EQ(_count(log, "sent a wrong password"), 5u) << log;

    // Knocking on during the lockout keeps being refused without filling the log.
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(refused("Op", op_client, &closed, "guess"), JOIN_STATUS_WRONG_PASSWORD) << i;
    EXPECT_LT(_count(server.log(), "Rejected handshake from 127.0.0.1:"), 10u);
}

// The shut-out ends: with two tries and a second of lockout, the right
// password gets in again soon after.
TEST_F(JoinEndToEnd, PasswordLockoutEnds)
{
    ASSERT_TRUE(server.start(tmp, {"--server.password=open sesame", "--server.password-tries=2",
                                   "--server.password-lockout-seconds=1"}));
    bool closed = false;
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(refused("Op", op_client, &closed, "guess"), JOIN_STATUS_WRONG_PASSWORD);
    ASSERT_TRUE(server.wait_log("Too many wrong passwords from 127.0.0.1: its handshakes are refused for 1 s"));
    uint8_t status = JOIN_STATUS_WRONG_PASSWORD;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status == JOIN_STATUS_WRONG_PASSWORD && std::chrono::steady_clock::now() < end) {
        net_test_client_t client;
        packet_handshake_response_t response{};
        response.status = 255;
        ASSERT_TRUE(client.connect(server.port));
        ASSERT_TRUE(client.handshake("Op", op_client, &response, "open sesame"));
        status = response.status;
        if (status == JOIN_STATUS_WRONG_PASSWORD)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, PACKET_HANDSHAKE_ACCEPTED);
}

} // namespace
