// The server's console tables: the access lists in-process (with two sessions
// editing one list at once), then Players, freeze, Climate, Weather and
// Actions typed into the real server's console with a test client connected.
#include "server/scripting/server_bindings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "content/item_state.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/ids.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "net/packet_types.h"
#include "net/packets_cell.h"
#include "net/packets_conn.h"
#include "net/packets_edit.h"
#include "net/packets_player.h"
#include "net/packets_world.h"
#include "tests/support/console_output_capture.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"

namespace {

// ---- access lists, in-process ----

class AccessLists : public testing::Test {
protected:
    void SetUp() override
    {
        // Each part is started before the ones that build on it: config_init takes the engine,
        // with its events and command line already set. TearDown ends them in the reverse order.
        ASSERT_TRUE(intern_init());
        engine.events = events_init();
        ASSERT_NE(engine.events, nullptr);
        engine.cmdline = cmdline_init();
        // Static, so the array is still there after SetUp returns, whether or not the command line
        // keeps pointers into it.
        static const char *argv[] = {"server"};
        ASSERT_TRUE(cmdline_parse(1, argv));
        ASSERT_NE(config_init(&engine, nullptr), nullptr);
        ASSERT_NE(console_init(), nullptr);
        // Registers the three lists behind the Security tables, then sets each to an empty one, so
        // that no case sees names stored by another.
        for (const char *key : {"server.whitelist", "server.banlist", "server.ops"}) {
            config_meta_t meta{};
            config_json_register(key, "[]", key, &meta);
            config_json_set(key, "[]");
        }
        // Null stands where a server would be, as none runs in these cases. The bindings come
        // before the session because the session's expressions use them.
        ASSERT_TRUE(server_bindings_register(nullptr));
        session = console_session_create("lists");
        ASSERT_NE(session, nullptr);
        capture.start();
    }
    // The capture stops before the session it reads from is destroyed, and the session goes before
    // the console that it belongs to.
    void TearDown() override
    {
        capture.stop();
        console_session_destroy(session);
        console_shutdown();
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        intern_shutdown();
        logger_shutdown();
    }
    // Value-initialised, so the fields that SetUp does not fill are null or zero. It is a member
    // and not a local because config_init is given its address, and it has to last until TearDown
    // is done.
    engine_t engine{};
    // The printed result of a Lua expression.
    std::string eval(const std::string &expr)
    {
        // The last captured line is taken as the answer, as the expression prints just one line,
        // with tabs between its values.
        std::vector<std::string> lines = capture.texts(session, "print(" + expr + ")");
        return lines.empty() ? "<no answer to " + expr + ">" : lines.back();
    }
    // Reads the list from the configuration and not through Lua, so it shows what was really
    // stored. The text is parsed and written again so that spacing does not matter; text that does
    // not parse is returned as it is and shows up in the comparison.
    std::string stored(const char *key)
    {
        char *text = config_json_get(key);
        std::string out = text ? text : "";
        // The text belongs to the caller, so it is copied and then freed.
        mem_free(text);
        json_doc_t doc;
        if (json_parse(&doc, out.data(), out.size(), nullptr, nullptr)) {
            std::string compact;
            json_write(&doc, 0, &compact);
            return compact;
        }
        return out;
    }
    console_session_t *session = nullptr;
    console_output_capture_t capture;
};

TEST_F(AccessLists, AddIsIdempotentRemoveOfAnAbsentNameStillStoresAndOtherValuesAreIgnored)
{
    // The second add answers true although it adds nothing: the answer tells that the name is on
    // the list, not that the list changed.
    EXPECT_EQ(eval("Security.Whitelist.add('ann'), Security.Whitelist.add('ann')"), "true\ttrue");
    EXPECT_EQ(stored("server.whitelist"), "[\"ann\"]");
    EXPECT_EQ(eval("Security.Whitelist.remove('bob')"), "true");
    EXPECT_EQ(stored("server.whitelist"), "[\"ann\"]");
    // Names are compared with their case. A table is looked up by its uuid field, and the text
    // there need not have the form of a uuid.
    EXPECT_EQ(eval("Security.Whitelist.has('ann'), Security.Whitelist.has('Ann'), Security.Whitelist.has({uuid='ann'})"),
              "true\tfalse\ttrue");
    // An empty name, or a table without a uuid, is turned down with false and no error.
    EXPECT_EQ(eval("Security.Whitelist.add(''), Security.Whitelist.add({})"), "false\tfalse");

    // Only strings count; a remove rewrites the list without the others.
    ASSERT_TRUE(config_json_set("server.banlist", "[1, \"x\"]"));
    // The number 1 is passed over, so the list has one entry and "x" moves from the second place
    // to the first.
    EXPECT_EQ(eval("#Security.Banlist.list(), Security.Banlist.list()[1]"), "1\tx");
    // 'y' was not on the list, yet the list is written back, and the number is gone from it
    // afterwards.
    EXPECT_EQ(eval("Security.Banlist.remove('y')"), "true");
    EXPECT_EQ(stored("server.banlist"), "[\"x\"]");
    // An object in place of an array reads as an empty list, and the next add puts a proper list
    // in its place.
    ASSERT_TRUE(config_json_set("server.banlist", "{\"not\": \"a list\"}"));
    EXPECT_EQ(eval("#Security.Banlist.list()"), "0");
    EXPECT_EQ(eval("Security.Banlist.add('z')"), "true");
    EXPECT_EQ(stored("server.banlist"), "[\"z\"]");
}

TEST_F(AccessLists, UnknownOperatorNameIsStoredWithAWarning)
{
    // log_during returns what was logged while the function ran, so the warning is tied to this
    // one call.
    std::string log = log_during([&] { EXPECT_EQ(eval("Security.Ops.add('nobody')"), "true"); });
    EXPECT_NE(log.find("Ops.add: could not resolve 'nobody' to a UUID, storing the name"), std::string::npos) << log;
    EXPECT_EQ(stored("server.ops"), "[\"nobody\"]");
    // Text in the form of a uuid is stored as it stands, even though no such player is known here.
    EXPECT_EQ(eval("Security.Ops.add('01234567-89ab-4def-8123-456789abcdef')"), "true");
    EXPECT_EQ(stored("server.ops"), "[\"nobody\",\"01234567-89ab-4def-8123-456789abcdef\"]");
}

// An add reads the list, changes it and stores it again. If two of them overlapped, the later
// store would drop the other's name, so a full count shows that they take turns.
TEST_F(AccessLists, TwoSessionsAddingAtOnceLoseNoEntry)
{
    // The prefixes keep the 2 * 500 names distinct. A name shared by both sessions would be stored
    // once and lower the count without any entry being lost.
    console_session_t *a = console_session_oneshot_create("a", "for i = 1, 500 do Security.Banlist.add('a' .. i) end");
    console_session_t *b = console_session_oneshot_create("b", "for i = 1, 500 do Security.Banlist.add('b' .. i) end");
    ASSERT_TRUE(a && b);
    for (int i = 0; i < 3000 && !(console_session_is_finished(a) && console_session_is_finished(b)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(console_session_is_finished(a) && console_session_is_finished(b));
    // Only after both have finished; the two pointers are not used from here on.
    console_session_reap();
    EXPECT_EQ(eval("#Security.Banlist.list()"), "1000");
}

// ---- the real server ----

class ServerLua : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new temp_dir_t();
        // The base assets plus a second dimension ("deep", generated like the
        // overworld), a wireable block, a wire and an action.
        const std::string source = std::string(MAPLORN_BASE_ASSETS_DIR);
        // The files below are written into this copy, before the server starts on it, so the
        // source assets stay as they are.
        std::filesystem::copy(source, dir->file("assets"), std::filesystem::copy_options::recursive);
        // The order of the list gives the dimension numbers seen in the packets: overworld is 0
        // and deep is 1.
        dir->write("assets/base/world/world.json",
                   R"({"dimensions": ["base:world/dimensions/overworld", "base:world/dimensions/deep"],
                       "spawn_dimension": "base:world/dimensions/overworld"})");
        dir->write("assets/base/world/dimensions/deep.json",
                   test_read_file(source + "/base/world/dimensions/overworld.json"));
        // The material of the wire item below, which names it as base:copper.
        dir->write("assets/base/blocks/copper.json", R"({"properties": {"density": {"solid": 8960},
            "heat_capacity": 385, "electrical_conductivity": 59600000, "melting_point": 1358}})");
        // Anchored, so that it stays where it is set in mid-air.
        dir->write("assets/base/blocks/resistor.json", R"({"properties": {"support_reach": -1},
            "electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]}, {"name": "b", "at": [1, 0.5, 0.5]}],
            "max_wires": 4, "element": {"type": "load", "resistance": 10}}})");
        dir->write("assets/base/items/copper_wire.json",
                   R"({"material": "base:copper", "wire": {"max_span": 8, "cross_section": 0.000001}})");
        // A valid action is needed to reach the check of the tool: with an unknown action the call
        // would already fail on the action's name.
        dir->write("assets/base/actions/using/poke.json", R"({"action_type": "x", "target": {"block": "*"}})");
        server = new net_test_server_t();
        server->console = true;
        ASSERT_TRUE(server->start(*dir, {"--world.seed=7", "--assets-dir=" + dir->file("assets")}));
        client = new net_test_client_t();
        net_test_uuid(7, uuid);
        ASSERT_TRUE(client->connect(server->port));
        ASSERT_TRUE(client->join("alice", uuid));
    }
    static void TearDownTestSuite()
    {
        delete client;
        if (server)
            server->stop();
        delete server;
        delete dir;
        client = nullptr, server = nullptr, dir = nullptr;
    }
    // What the console printed for the expression (a pcall's status first
    // when wrapped).
    static std::string lua(const std::string &expr)
    {
        // There is no search for error lines here. An expression that raises outside a pcall
        // prints no answer and runs into the timeout, so calls expected to fail are wrapped in
        // pcall.
        const std::string tag = "@" + std::to_string(++asked);
        EXPECT_TRUE(server->console_line("print('" + tag + "', " + expr + ")"));
        const std::string needle = tag + "\t";
        // 1000 rounds of 10 ms, so about 10 seconds before the question counts as unanswered.
        for (int i = 0; i < 1000; i++) {
            const std::string out = server->output();
            const size_t at = out.find(needle);
            if (at != std::string::npos) {
                const size_t end = out.find('\n', at);
                if (end != std::string::npos)
                    return out.substr(at + needle.size(), end - at - needle.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "<no answer to " + expr + ">";
    }
    // True once the expression prints want (the world applies edits on its
    // own ticks).
    static bool lua_until(const std::string &expr, const std::string &want)
    {
        for (int i = 0; i < 600; i++) {
            if (lua(expr) == want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Drops every frame that arrived so far.
    static void drain()
    {
        net_test_frame_t frame;
        // Reads until no frame arrives within the wait. Frames the client had set aside are
        // dropped too, so that a later wait cannot be met by something sent before the step under
        // test.
        while (client->receive(&frame, 200)) {
        }
        client->skipped.clear();
    }
    static temp_dir_t *dir;
    static net_test_server_t *server;
    static net_test_client_t *client;
    static uint8_t uuid[16];
    static int asked;
};

temp_dir_t *ServerLua::dir = nullptr;
net_test_server_t *ServerLua::server = nullptr;
net_test_client_t *ServerLua::client = nullptr;
uint8_t ServerLua::uuid[16];
int ServerLua::asked = 0;

TEST_F(ServerLua, FreezeDefaultsToFrozenAndReportsTheNewState)
{
    // nil counts like a missing argument, so freeze(nil) freezes. The last call is freeze(false),
    // which leaves the simulation running for the cases that follow on the same server.
    EXPECT_EQ(lua("freeze(), freeze(false), freeze(nil), freeze(false)"), "true\tfalse\ttrue\tfalse");
    EXPECT_TRUE(server->wait_log("Simulation frozen"));
    EXPECT_EQ(lua("isServer(), serverInfo().player_count, serverInfo().tps, type(serverInfo().version)"),
              "true\t1\t20\tstring");
}

TEST_F(ServerLua, PlayersAreSnapshotsFoundByNameOrUuid)
{
    // The record's own uuid, not the one the client sent.
    const std::string id = lua("Players.get('alice').uuid");
    // A uuid as text has 32 hex digits and 4 hyphens. Stopping here keeps a timeout text from
    // being pasted into the expressions below.
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(lua("#Players.list(), Players.list()[1].name, Players.list()[1].uuid"), "1\talice\t" + id);
    EXPECT_EQ(lua("Players.get('" + id + "').name, Players.get({uuid = '" + id + "'}).port > 0, Players.get('bob')"),
              "alice\ttrue\tnil");
    EXPECT_EQ(lua("Players.get('01234567-89ab-4def-8123-456789abcdef')"), "nil");
    // A lookup answers nil for an unknown player, but a call that would change one raises.
    EXPECT_EQ(lua("pcall(Players.rename, 'bob', 'x')"), "false\trename: player not found");
    // A name is cleaned before it is checked and shown: one that cleans to
    // nothing is refused, one that cleans to the current name stays it.
    EXPECT_EQ(lua("pcall(Players.rename, 'alice', '\\1\\2')"), "false\trename: name is empty");
    // The escape is Lua's, so the name arrives with the byte 1 in it. Cleaned, it is alice again,
    // and it must not be refused as already in use by herself.
    EXPECT_EQ(lua("pcall(Players.rename, 'alice', 'al\\1ice'), Players.get('alice') ~= nil"), "true\ttrue");
    EXPECT_EQ(lua("pcall(Players.setSlot, 'alice', 'base:left_hand', 5)"),
              "false\tsetSlot: expected a { item, count } table or nil");
}

// Ops.add stores the uuid of the player it is named; has and remove find the
// player by name or uuid whichever way an entry names it, on every list, and
// remove takes every entry that would still let the player through.
TEST_F(ServerLua, AccessListsFindAPlayerByNameOrUuidWhicheverTheEntryHolds)
{
    const std::string id = lua("Players.get('alice').uuid");
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(lua("Security.Ops.add('alice'), Security.Ops.list()[1]"), "true\t" + id);
    // Removing by name has to find the uuid that add stored in its place.
    EXPECT_EQ(lua("Security.Ops.remove('alice'), #Security.Ops.list()"), "true\t0");
    for (const char *list : {"Whitelist", "Banlist", "Ops"}) {
        SCOPED_TRACE(list);
        const std::string t = std::string("Security.") + list;
        EXPECT_EQ(lua(t + ".add('" + id + "'), " + t + ".has('alice'), " + t + ".has('" + id + "'), " + t +
                      ".has('bob')"),
                  "true\ttrue\ttrue\tfalse");
        // bob is on the list so that the count says something: the 1 that is left shows that only
        // the entry for alice was taken out.
        EXPECT_EQ(lua(t + ".add('bob'), " + t + ".remove('alice'), #" + t + ".list(), " + t + ".has('alice')"),
                  "true\ttrue\t1\tfalse");
        // bob is still listed from the step before, hence the count of 1 again. This time the
        // entry is made by name and is found and removed by uuid.
        EXPECT_EQ(lua(t + ".add('alice'), " + t + ".has('" + id + "'), " + t + ".remove('" + id + "'), #" + t +
                      ".list(), " + t + ".has('alice')"),
                  "true\ttrue\ttrue\t1\tfalse");
        // Leaves the list empty for the later cases, which share this server and its lists.
        EXPECT_EQ(lua(t + ".remove('bob'), #" + t + ".list()"), "true\t0");
    }
}

TEST_F(ServerLua, GiveOfNothingStoresNothingAndGiveStoresIntoTheHands)
{
    drain();
    // The answer is the number of items stored, so a negative count gives 0 and not an error.
    EXPECT_EQ(lua("Players.give('alice', 'base:stone', -3)"), "0");
    EXPECT_EQ(lua("Players.give('alice', 'base:stone', 2)"), "2");
    // The heat pass resends inventories too: wait for the one with the stone.
    net_test_frame_t frame;
    uint32_t stone = 0;
    // The count is tested before the wait, so the loop ends as soon as a packet shows both stones,
    // without waiting for a further one. 20 packets at most are looked at.
    for (int i = 0; i < 20 && stone != 2 && client->wait_for(PACKET_PLAYER_INVENTORY, &frame); i++) {
        packet_player_inventory_t inventory{};
        ASSERT_TRUE(net_test_client_t::decode(frame, packet_player_inventory_read, &inventory));
        // Each packet carries the inventory anew, so the sum starts again. Adding up across
        // packets would count the same stones twice.
        stone = 0;
        for (uint32_t k = 0; k < inventory.count; k++)
            if (strcmp(inventory.slots[k].item, "base:stone") == 0)
                stone += inventory.slots[k].count;
        // Decoding fills the slots with memory that the test has to release, once for each packet.
        packet_player_inventory_free(&inventory);
    }
    EXPECT_EQ(stone, 2u);
    EXPECT_EQ(lua("Players.inventory('alice')['base:left_hand'].count"), "2");
    EXPECT_EQ(lua("pcall(Players.move, 'alice', 'base:left_hand', 'nowhere')"),
              "false\tslotMove: 'base:left_hand' -> 'nowhere' refused (empty, unknown/unavailable slot, not "
              "accepted, or no room)");
}

TEST_F(ServerLua, LongMessageArrivesCutWithoutControlCharacters)
{
    drain();
    // \027 is a decimal escape in Lua, the byte 27 that begins a terminal sequence. The text has 7
    // bytes before the 600 x, so 607 in all, well past the limit.
    EXPECT_EQ(lua("pcall(Players.msg, 'a\\027[31mb' .. string.rep('x', 600))"), "true");
    net_test_frame_t frame;
    ASSERT_TRUE(client->wait_for(PACKET_MESSAGE, &frame));
    packet_message_t message{};
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_message_read, &message));
    // The text is cut first and cleaned afterwards. Cleaned first and then cut, it would still be
    // 511 long.
    EXPECT_EQ(strlen(message.text), 510u); // 511 bytes less the escape
    // The same byte as in the script: C++ reads the escape as octal, and octal 33 is 27.
    EXPECT_EQ(std::string(message.text).find('\033'), std::string::npos);
    EXPECT_EQ(message.name[0], 0);
    // The log gets the cleaned text as well, so a message cannot send escapes to the terminal.
    EXPECT_TRUE(server->wait_log("[server] a[31mbxxx"));
    EXPECT_EQ(lua("pcall(Players.msg, 'hi', 'nobody')"), "false\tmsg: player not found");
}

TEST_F(ServerLua, ModeImpulseAndTeleportReachTheClient)
{
    net_test_frame_t frame;
    EXPECT_EQ(lua("pcall(function() Players.get('alice'):setMode('GODMODE') end)"), "true");
    ASSERT_TRUE(client->wait_for(PACKET_GODMODE, &frame));
    packet_godmode_t god{};
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_godmode_read, &god));
    EXPECT_EQ(god.on, 1);
    // select(2, ...) drops the pcall's false, and match starts at the function's name, so any
    // position that Lua puts before the message does not matter.
    EXPECT_EQ(lua("select(2, pcall(function() Players.get('alice'):setMode('god') end)):match('setMode: .*')"),
              "setMode: expected \"NORMAL\" or \"GODMODE\"");
    EXPECT_EQ(lua("pcall(function() Players.get('alice'):setMode('NORMAL') end)"), "true");

    // An impulse of 80 reaches the client as 1, that is, divided by 80. The axes left out count as
    // 0.
    EXPECT_EQ(lua("Players.get('alice'):applyImpulse({y = 80})"), "true");
    ASSERT_TRUE(client->wait_for(PACKET_PLAYER_IMPULSE, &frame));
    packet_player_impulse_t impulse{};
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_player_impulse_read, &impulse));
    EXPECT_FLOAT_EQ(impulse.y, 1.0f);
    EXPECT_FLOAT_EQ(impulse.x, 0.0f);

    EXPECT_EQ(lua("pcall(function() Players.get('alice'):teleport({x = 5, y = 120, z = -7}) end)"), "true");
    ASSERT_TRUE(client->wait_for(PACKET_PLAYER_MOVE, &frame));
    packet_player_move_t move{};
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_player_move_read, &move));
    EXPECT_EQ(move.x, 5.0);
    EXPECT_EQ(move.z, -7.0);
    // The position named no dimension, so she stays in the overworld, which is number 0.
    EXPECT_EQ(move.dimension, 0);
    EXPECT_EQ(lua("select(2, pcall(function() Players.get('alice'):teleport(3) end)):match('teleport: .*')"),
              "teleport: expected a {x, y, z[, dim]} position");
}

TEST_F(ServerLua, ClimateAndWeatherTablesKeepTheirLimits)
{
    // The rows run in order against one server. forceWind(nil, 1.5) pins the direction alone, and
    // the row after it lets the wind go again; the same holds for forcing clear weather and then
    // reading nil.
    struct {
        // The map's side is 2 * radius + 1 with the radius held within 1 to 64: a radius of 0
        // still gives 3, and 100 gives 129.
        const char *expr, *want;
    } cases[] = {
        {"#Climate.map({x = 0, z = 0}, 0), #Climate.map({x = 0, z = 0}, 0)[1]", "3\t3"},
        {"#Climate.map({x = 0, z = 0}, 100), #Climate.map({x = 0, z = 0}, 100)[1]", "129\t129"},
        {"#Climate.forecast({x = 0, z = 0}, 0)", "0"},
        {"#Climate.forecast({x = 0, z = 0}, -1) <= 32", "true"},
        {"pcall(Weather.force, {x = 0, z = 0}, 'clear', 0, 9000)", "false\tforce: radius must be 0..8192 blocks"},
        {"Weather.force({x = 0, z = 0}, 'clear', 100)", "true"},
        {"Weather.at({x = 0, z = 0})", "nil"},
        {"pcall(Weather.forceWind, -1)", "false\tforceWind: speed must be >= 0"},
        {"Weather.forceWind(nil, 1.5), Weather.wind({x = 0, z = 0}).direction_pinned, "
         "Weather.wind({x = 0, z = 0}).speed_pinned",
         "true\ttrue\tfalse"},
        {"Weather.forceWind(), Weather.wind({x = 0, z = 0}).direction_pinned", "true\tfalse"},
        {"pcall(Climate.at, 5)", "false\tbad argument #1 to '?' (position {x,[y,]z[,dim]} expected)"},
        {"pcall(Actions.fire, 'nope:nothing', {x = 0, y = 0, z = 0})", "false\tunknown action 'nope:nothing'"},
        {"pcall(Actions.fire, 'base:actions/using/poke', {x = 0, y = 0, z = 0}, 'nope:tool')",
         "false\tunknown tool item 'nope:tool'"},
        {"Climate.setPollution(2), Climate.pollution().value", "true\t2"},
        {"type(Climate.at({x = 10, z = 10}).temperature), Climate.at({x = 130, z = 10}).cell_x", "number\t2"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lua(c.expr), c.want) << c.expr;
}

TEST_F(ServerLua, StrikeWithoutColourUsesTheDefaults)
{
    EXPECT_EQ(lua("Weather.strike({x = 3, y = 90, z = 4})"), "true");
    net_test_frame_t frame;
    ASSERT_TRUE(client->wait_for(PACKET_WEATHER_EVENT, &frame));
    packet_weather_event_t event{};
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_weather_event_read, &event));
    EXPECT_EQ(event.x, 3);
    EXPECT_EQ(event.y, 90);
    // No colour was passed, so these are the server's own values. They travel as floats, hence the
    // comparison by EXPECT_FLOAT_EQ.
    EXPECT_FLOAT_EQ(event.red, 0.85f);
    EXPECT_FLOAT_EQ(event.green, 0.9f);
    EXPECT_FLOAT_EQ(event.blue, 1.0f);
    EXPECT_FLOAT_EQ(event.intensity, 1.0f);
}

TEST_F(ServerLua, TeleportIntoAnotherDimensionSendsThatDimensionsItemsAndWires)
{
    // A wire laid in "deep" by alice while there, then an item dropped there
    // while she is back in the overworld: both reach her as she returns.
    const std::string deep = "Worlds.current():dim('deep')";
    // Run as a function inside pcall, so that "true" means the teleport did not raise, whatever it
    // returns.
    auto teleport = [](const std::string &to) {
        return lua("pcall(function() Players.get('alice'):teleport(" + to + ") end)");
    };
    ASSERT_EQ(lua(deep + ".name"), "deep");
    // Earlier cases teleported her too; their move packets must be gone before the wait below.
    drain();
    EXPECT_EQ(lua("pcall(function() Players.get('alice'):setMode('GODMODE') end)"), "true");
    EXPECT_EQ(teleport("{x = 1.5, y = 200, z = 0.5, dim = 'deep'}"), "true");
    net_test_frame_t frame;
    packet_player_move_t move{};
    ASSERT_TRUE(client->wait_for(PACKET_PLAYER_MOVE, &frame));
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_player_move_read, &move));
    // Checked before anything is built, since the wire must be laid while she is in the second
    // dimension.
    ASSERT_EQ(move.dimension, 1);
    EXPECT_EQ(lua(deep + ":setBlock({x = 0, y = 200, z = 0}, 'base:resistor'), " + deep +
                  ":setBlock({x = 3, y = 200, z = 0}, 'base:resistor')"),
              "true\ttrue");
    // Edits wait for their chunk to load.
    ASSERT_TRUE(lua_until(deep + ":getBlock({x = 0, y = 200, z = 0}).id .. ' ' .. " + deep +
                              ":getBlock({x = 3, y = 200, z = 0}).id",
                          "base:resistor base:resistor"));
    EXPECT_EQ(lua("pcall(Players.setSlot, 'alice', 'base:left_hand', {item = 'base:copper_wire', count = 1})"),
              "true");
    drain();
    // The packet starts as zeros, so the cell is x 0, y 200, z 0 once y is set. Terminal 1 is the
    // resistor's "b", on the side facing the other resistor.
    packet_item_use_t use{};
    use.face = PACKET_FACE_NONE;
    use.action = PACKET_ACTION_WIRE_TOOL;
    use.y = 200;
    use.terminal = 1;
    ASSERT_TRUE(client->send_packet(PACKET_ITEM_USE, packet_item_use_write, use));
    // The first use only picks the starting end. The second is sent once the server has answered,
    // so the two cannot be taken in the wrong order.
    ASSERT_TRUE(client->wait_for(PACKET_WIRE_PENDING, &frame, 20000));
    use.x = 3;
    // Terminal 0 is "a" of the resistor at x 3. The wire runs from x 0 + 1 to x 3 + 0, a span of
    // 2, within the item's limit of 8.
    use.terminal = 0;
    ASSERT_TRUE(client->send_packet(PACKET_ITEM_USE, packet_item_use_write, use));
    ASSERT_TRUE(client->wait_for(PACKET_WIRE_CHUNK, &frame, 20000));
    packet_wire_chunk_header_t wires{};
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_wire_chunk_header_read, &wires));
    // Only the header is decoded; its count is enough to know that the wire was laid.
    ASSERT_EQ(wires.count, 1);

    EXPECT_EQ(teleport("{x = 0.5, y = 120, z = 0.5, dim = 'overworld'}"), "true");
    ASSERT_TRUE(client->wait_for(PACKET_PLAYER_MOVE, &frame));
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_player_move_read, &move));
    ASSERT_EQ(move.dimension, 0);
    const std::string id = lua(deep + ":spawnItem({x = 0, y = 201, z = 0}, 'base:flint', 3)");
    ASSERT_NE(id, "nil");
    // Drops what was sent up to now while she is in the overworld, so the items and wires found
    // below were sent because of her return.
    drain();

    EXPECT_EQ(teleport("{x = 1.5, y = 200, z = 0.5, dim = 'deep'}"), "true");
    ASSERT_TRUE(client->wait_for(PACKET_ITEM_SPAWN_BATCH, &frame, 20000));
    // A batch is a count followed by that many items, so it is read by hand from one buffer, where
    // each read goes on from the end of the last.
    net_buffer_t b = net_buffer_reader(frame.payload.data(), frame.payload.size());
    uint16_t count = 0;
    ASSERT_TRUE(packet_item_spawn_batch_header_read(&b, &count));
    bool found = false;
    for (uint16_t i = 0; i < count; i++) {
        packet_item_spawn_t spawn{};
        ASSERT_TRUE(packet_item_spawn_read(&b, &spawn));
        // The id came back from the console as text, so the comparison is made as text. The batch
        // may hold other items, which are passed over.
        if (std::to_string(spawn.id) == id) {
            found = true;
            EXPECT_EQ(spawn.dimension, 1);
            EXPECT_EQ(spawn.count, 3u);
        }
        // Freed for each item read, not only for the one looked for.
        item_state_free(&spawn.state);
    }
    EXPECT_TRUE(found) << "item " << id << " not among " << count;
    ASSERT_TRUE(client->wait_for(PACKET_WIRE_CHUNK, &frame, 20000));
    ASSERT_TRUE(net_test_client_t::decode(frame, packet_wire_chunk_header_read, &wires));
    // The dimension is checked with the count, since a wire count alone would not tell where the
    // wires belong.
    EXPECT_EQ(wires.dimension, 1);
    EXPECT_EQ(wires.count, 1);

    // Back where the other cases expect her.
    EXPECT_EQ(teleport("{x = 0.5, y = 120, z = 0.5, dim = 'overworld'}"), "true");
    EXPECT_EQ(lua("pcall(function() Players.get('alice'):setMode('NORMAL') end)"), "true");
}

} // namespace
