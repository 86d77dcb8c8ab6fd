// Worlds, WorldObject, DimensionObject and BlockObject typed into the real
// server's console, with a test client joined near the cells the scripts edit.
// The tick is slowed so that a script outruns the edit queue's drain.
#include "server/scripting/worlds_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "net/packet_types.h"
#include "net/net_buffer.h"
#include "net/packets_cell.h"
#include "net/packets_conn.h"
#include "net/packets_world.h"
#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"

namespace {

// One server and one client serve the whole suite, so blocks laid by one test are still there for
// the next; a new test needs cells of its own or must expect what earlier ones left. The pointers
// are static because gtest makes a fresh fixture object for each test. BurstLua and BlockViewsLua
// inherit them together with the teardown, which works because gtest finishes one suite before it
// sets up the next.
class WorldsLua : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new temp_dir_t();
        server = new net_test_server_t();
        server->console = true;
        // Both limits are in the environment only around start(), so that this server starts under
        // them and the servers of later suites in the same process do not.
        setenv("MAPLORN_TEST_SLOW_TICK_MS", "400", 1);
        setenv("MAPLORN_TEST_EDIT_QUEUE_MAX", "70000", 1);
        // The result is kept and asserted later because ASSERT_TRUE returns from the function on
        // failure. Asserting here would skip the two unsetenv calls and leave the slow tick in
        // force for the suites that follow.
        const bool started = server->start(*dir, {"--world.seed=7"});
        unsetenv("MAPLORN_TEST_SLOW_TICK_MS");
        unsetenv("MAPLORN_TEST_EDIT_QUEUE_MAX");
        ASSERT_TRUE(started);
        client = new net_test_client_t();
        uint8_t uuid[16];
        net_test_uuid(9, uuid);
        ASSERT_TRUE(client->connect(server->port));
        ASSERT_TRUE(client->join("alice", uuid));
    }
    static void TearDownTestSuite()
    {
        // Teardown also runs after a setup that stopped half way, so any of these may still be
        // null. delete accepts null, but the stop call needs its check. Resetting the pointers at
        // the end keeps a derived suite whose own setup fails early from deleting the same objects
        // twice.
        delete client;
        if (server)
            server->stop();
        delete server;
        delete dir;
        client = nullptr, server = nullptr, dir = nullptr;
    }
    // What the console printed for the expression.
    static std::string lua(const std::string &expr, int tries = 1500)
    {
        // A fresh number per question keeps an old answer in the collected output from being taken
        // for the new one. The counter is shared with the derived suites and simply runs on.
        const std::string tag = "@" + std::to_string(++asked);
        EXPECT_TRUE(server->console_line("print('" + tag + "', " + expr + ")"));
        // Lua's print puts a tab between its arguments, and that tab closes the tag: "@1" followed
        // by a tab does not match inside "@12". For the third question the console shows "@3", a
        // tab, then the values, and only the values are returned, themselves joined by tabs.
        const std::string needle = tag + "\t";
        // A line that raised is echoed in its error message.
        const std::string failed = "\"return print('" + tag + "',";
        // With the default of 1500 passes and a 10 ms pause this waits at least 15 seconds. A
        // caller whose script runs long passes a larger count, as the queue test does with 3000.
        for (int i = 0; i < tries; i++) {
            const std::string out = server->output();
            const size_t at = out.find(needle);
            if (at != std::string::npos) {
                // The answer is taken only once its line break has arrived, because the output may
                // be read while the line is still being written. Without this check a cut-off
                // value could be returned as the whole answer.
                const size_t end = out.find('\n', at);
                if (end != std::string::npos)
                    return out.substr(at + needle.size(), end - at - needle.size());
            }
            // An expression that raises never prints its tag with a tab, so without this search it
            // would cost the full wait. The whole line around the echoed chunk is returned, marked
            // as an error, so the Lua message shows up in the failed comparison.
            const size_t error = out.find(failed);
            if (error != std::string::npos) {
                // rfind gives npos when the error stands on the first line of the output; the line
                // then starts at 0, otherwise one past the break that was found.
                const size_t start = out.rfind('\n', error);
                const size_t end = out.find('\n', error);
                if (end != std::string::npos)
                    return "<error> " + out.substr(start == std::string::npos ? 0 : start + 1,
                                                   end - (start == std::string::npos ? 0 : start + 1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string log = server->log();
        // On a timeout the last 3000 characters of the server's log become part of the returned
        // text. It cannot equal an expected value, so the caller's EXPECT_EQ fails and prints the
        // log with it.
        return "<no answer to " + expr + ">" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
    // Polls the expression until it prints want (queued edits land on a tick).
    static std::string lua_until(const std::string &expr, const std::string &want)
    {
        std::string got;
        // At most 60 questions with 200 ms between them, so about 12 seconds of pauses plus the
        // time each answer takes. The expression is run again on each pass, so one with side
        // effects repeats them until it gives the wanted text. The last answer is returned either
        // way, and callers compare it again so that a failure shows what was really printed.
        for (int i = 0; i < 60; i++) {
            got = lua(expr);
            if (got == want)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return got;
    }
    static temp_dir_t *dir;
    static net_test_server_t *server;
    static net_test_client_t *client;
    static int asked;
};

temp_dir_t *WorldsLua::dir = nullptr;
net_test_server_t *WorldsLua::server = nullptr;
net_test_client_t *WorldsLua::client = nullptr;
int WorldsLua::asked = 0;

// Each row is one console line and its exact printed text. Rows run in order and some lean on
// earlier ones: 'x1' is looked up after its creation was refused, to show that a refused seed
// leaves no world behind.
TEST_F(WorldsLua, WorldsSeedsAndDimensionsKeepTheirTexts)
{
    // D is a Lua global, so it outlives this console line and the expressions below can use it.
    // Each test sets it again and therefore also works when run alone.
    ASSERT_TRUE(server->console_line("D = Worlds.current():dim()"));
    // Both corners of a region count: {0,100,0} to {15,115,15} is 16 x 16 x 16 = 4096 cells,
    // exactly the getBlocks limit, while x from 0 to 4096 is 4097 and is refused. The seed rows do
    // the same at the 64-bit edge: 9223372036854775807 is the largest signed value and passes,
    // 18446744073709551615 does not. A pcall row expects "false", a tab and the message; a plain
    // false is a refusal that did not raise.
    struct {
        const char *expr, *want;
    } cases[] = {
        {"Worlds.current().current, Worlds.current().seed, type(Worlds.current().dim)", "true\t7\tfunction"},
        {"Worlds.create('neg', '-1'), Worlds.get('neg').seed, Worlds.get('neg').current, Worlds.get('neg').dim",
         "true\t-1\tfalse\tnil"},
        {"Worlds.create('big', '9223372036854775807'), Worlds.get('big').seed", "true\t9223372036854775807"},
        {"pcall(Worlds.create, 'x1', '18446744073709551615')",
         "false\tWorlds.create: seed must be a decimal string (or a number)"},
        {"pcall(Worlds.create, 'x2', '12abc')", "false\tWorlds.create: seed must be a decimal string (or a number)"},
        {"pcall(Worlds.create, 'x3', '')", "false\tWorlds.create: seed must be a decimal string (or a number)"},
        {"pcall(Worlds.create, 'x4', {})", "false\tWorlds.create: seed must be a decimal string (or a number)"},
        {"Worlds.get('x1'), #Worlds.list() >= 3", "nil\ttrue"},
        {"#Worlds.current():dims() >= 1, Worlds.current():dims()[1].id == D.id", "true\ttrue"},
        {"Worlds.current():dim('no-such-dimension')", "nil"},
        {"pcall(D.getBlock, {id = 'no-such-dimension'}, {0, 0, 0})",
         "false\tnot a dimension of the open world (call it as dim:method(...))"},
        {"pcall(D.getBlock, nil, {0, 0, 0})", "false\tnot a dimension of the open world (call it as dim:method(...))"},
        {"pcall(D.getBlock, D, 5)", "false\tgetBlock: needs a {x,y,z} position"},
        {"pcall(D.getBlocks, D, {0, 100, 0}, {15, 115, 15}) and #D:getBlocks({0, 100, 0}, {15, 115, 15})", "4096"},
        {"pcall(D.getBlocks, D, {0, 100, 0}, {4096, 100, 0})",
         "false\tgetBlocks: region too large (4097 cells, max 4096)"},
        {"pcall(D.fillBlock, D, {0, 100, 0}, {65536, 100, 0}, 'base:stone')",
         "false\tfillBlock: region too large (65537 cells, max 65536)"},
        {"pcall(D.fillBlock, D, {0, 100, 0}, {1, 100, 1}, 'base:nothing')", "false\tunknown block 'base:nothing'"},
        {"pcall(D.setBlocks, D, {0, 100, 0}, {key = {ab = 'base:stone'}, layers = {}})",
         "false\tsetBlocks: key entries are single chars (not a space)"},
        {"pcall(D.setBlocks, D, {0, 100, 0}, {key = {[' '] = 'base:stone'}, layers = {}})",
         "false\tsetBlocks: key entries are single chars (not a space)"},
        {"pcall(D.setBlocks, D, {0, 100, 0}, {key = {s = 'base:stone'}, layers = {{'sx'}}})",
         "false\tsetBlocks: 'x' (layer 1 row 1) is not in the key"},
        {"D:setBlocks({0, 100, 0}, {key = {s = 'base:stone'}, layers = {'ss'}})", "0"},
        {"pcall(Worlds.current().setTime, Worlds.current(), -1)", "false\tsetTime: tick must be >= 0"},
        {"D:toDate(0).day, D:toDate(0).year, D:toDate(0).day_of_year, D:toDate(0).time_of_day", "0\t0\t0\t0"},
        {"pcall(D.toTick, D, {day = -1})", "false\ttoTick: day must be >= 0"},
        {"pcall(D.toTick, D, {day = 'x'})", "false\ttoTick: day must be a number"},
        {"(function() local Y = D:toDate(0).year_length if Y == 0 then return select(2, pcall(D.toTick, D, "
         "{year = 1})) == 'toTick: this dimension defines no year (ambience.year_length)' end return select(2, "
         "pcall(D.toTick, D, {day_of_year = Y})) == 'toTick: day_of_year must be in 0..' .. (Y - 1) end)()",
         "true"},
        {"D:toTick({day = 2, time_of_day = 0.99999}) == 2 * D:toDate(0).day_length + D:toDate(0).day_length - 1",
         "true"},
        {"D:addGas({0, 100, 0}, 'base:stone', 0), D:addGas({0, 100, 0}, 'base:stone', 257)", "false\tfalse"},
        {"pcall(D.addGas, D, {0, 100, 0}, 'base:stone', 1.5)",
         "false\taddGas: the quantity is a whole number of layers"},
        {"pcall(D.playSound, D, {0.5, 100, 0.5}, 'base:x', {channel = string.rep('c', 32)})",
         "false\tplaySound: channel name too long"},
        {"D:playSound({0.5, 100, 0.5}, 'base:x', {channel = string.rep('c', 31)})", "true"},
        {"D:explode({0, 100, 0}, 0), D:removeItem(0), D:removeItem(-5)", "false\tfalse\tfalse"},
        {"pcall(D.spawnItem, D, {0, 100, 0}, 'base:no_item')", "false\tspawnItem: unknown item 'base:no_item'"},
        {"(function() local id = D:spawnItem({3, 150, 3}, 'base:flint', 0) local n = 0 for _, r in "
         "ipairs(D:items({3, 150, 3}, -1)) do if r.id == id then n = r.count end end return n, #D:items() >= 1, "
         "D:removeItem(id) end)()",
         "1\ttrue\ttrue"},
        {"pcall(D.placementPlan, D, {block = 'base:nothing', at = {0, 0, 0}, look = {0, -1, 0}})",
         "false\tplacementPlan: unknown block"},
        {"pcall(D.placementPlan, D, {block = 'base:stone', at = {0, 0, 0}})",
         "false\tplacementPlan: needs look = {x,y,z}"},
        {"type(D:ambientField({0, 0, 0})) ~= 'string'", "true"},
        {"pcall(D.locate, D, 'ore', 'base:climates/desert')",
         "false\tlocate: unknown type 'ore' (supported: climate)"},
        {"pcall(D.locate, D, 'climate', 'base:climates/nope')", "false\tlocate: unknown climate 'base:climates/nope'"},
        {"select(2, pcall(D.locate, D, 'climate', 'base:climates/desert', 5)):find('position {x,[y,]z} expected', 1, "
         "true) ~= nil",
         "true"},
        {"D:locate('climate', 'base:climates/default')", "nil"},
        {"(function() local r = D:locate('climate', 'base:climates/desert', {x = 10, z = -20}) return r ~= nil and "
         "r.x == r.cell_x * 64 + 32 and r.z == r.cell_z * 64 + 32 and math.abs(r.distance - math.sqrt((r.x - 10)^2 "
         "+ (r.z + 20)^2)) < 1e-9 end)()",
         "true"},
        {"(function() local a, b = D:locate('climate', 'base:climates/desert', {x = 0, z = 0}, 0), "
         "D:locate('climate', 'base:climates/desert', {x = 0, z = 0}, 1) return (a and a.cell_x) == (b and b.cell_x), (a and a.cell_z) == (b and "
         "b.cell_z) end)()",
         "true\ttrue"},
        {"D:applyForce(0, {x = 1}), D:applyImpulse(-1, {}), D:applyImpulse(4000000000, {y = 1})", "false\tfalse\tfalse"},
        {"(function() local id = D:spawnItem({4, 150, 3}, 'base:flint') return D:applyImpulse(id, {y = 2}), "
         "D:applyForce(id, {x = 1}), D:removeItem(id), D:applyImpulse(id, {y = 2}) end)()",
         "true\ttrue\ttrue\tfalse"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row, and the
    // streamed expression tells which one it was.
    for (const auto &c : cases)
        EXPECT_EQ(lua(c.expr), c.want) << c.expr;
}

// Checks the bounds of a block object's methods first, on a block in open air, and then follows
// queued edits until they can be read back. A setter's true is checked apart from the landing,
// because the edit is only queued when the call returns.
TEST_F(WorldsLua, BlockObjectMethodsKeepTheirLimits)
{
    ASSERT_TRUE(server->console_line("D = Worlds.current():dim()"));
    ASSERT_TRUE(server->console_line("B = D:getBlock({5, 300, 5})"));
    // G holds 17 entries, one more than setGases takes, so the row that passes it hits the count
    // limit. Each entry is well formed, which leaves the count as the only reason to refuse.
    ASSERT_TRUE(server->console_line("G = {} for i = 1, 17 do G[i] = {id = 'base:stone', quantity = 1} end"));
    // Limits are tried from just outside: layers 0 and 17 around 1..16, and a quantity of 4096
    // against a top of 4095. A fraction of a layer raises, whereas taking 0 layers is a valid
    // request that yields 0.
    struct {
        const char *expr, *want;
    } cases[] = {
        {"getmetatable(B) ~= nil, B.id == D.empty_block, B.fill, B.pos.y, #B.layers, B.is_wet, B.up.y, B.front.z",
         "true\ttrue\t0\t300\t0\tfalse\t1\t1"},
        {"pcall(B.getLayer, B, 0)", "false\tgetLayer: index must be 1..16"},
        {"pcall(B.getLayer, B, 17)", "false\tgetLayer: index must be 1..16"},
        {"pcall(B.setLayer, B, 17, 'base:stone')", "false\tsetLayer: index must be 1..16"},
        {"pcall(B.setGases, B, G)", "false\tsetGases: at most 16 entries"},
        {"pcall(B.setGases, B, {{id = 'base:stone', quantity = 4096}})",
         "false\tsetGases: entry 1's quantity is not a whole number of layers (0..4095)"},
        {"pcall(B.setGases, B, {5})", "false\tsetGases: entry 1 is not a { id, quantity } table"},
        {"B:takeGas('base:stone', 0)", "0"},
        {"pcall(B.takeGas, B, 'base:stone', 0.5)", "false\ttakeGas: the quantity is a whole number of layers"},
        {"pcall(B.set, {}, 'base:stone')", "false\tset: block has no position (call it as block:set(...))"},
        {"pcall(B.set, B, 'base:nope')", "false\tunknown block 'base:nope'"},
        {"pcall(B.setStatus, B, 'nocolon', 1)", "false\tsetStatus: 'nocolon' is not a status id (ns:name)"},
        {"B:clearStatus('never:registered')", "false"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lua(c.expr), c.want) << c.expr;
    // A cell of the dimension's air is air in every slot; a laid layer shows
    // its block's name and definition; a shaped cell has no slots.
    EXPECT_EQ(lua("B:getLayer(1).id == D.empty_block, B:getLayer(1).is_empty, B:getLayer(16).top, "
                  "B:getLayer(16).percent, B:getLayer(3).static.id == D.empty_block"),
              "true\ttrue\t16\t100\ttrue");
    // One laid layer turns the air cell into a layered one. After that, slot 1 names the stone and
    // the untouched slot 2 reads base:void, no longer the dimension's empty block that an
    // unlayered air cell shows in its slots.
    EXPECT_EQ(lua("D:getBlock({9, 170, 6}):setLayer(1, 'base:stone')"), "true");
    EXPECT_EQ(lua_until("D:getBlock({9, 170, 6}):getLayer(1).static.id, type(D:getBlock({9, 170, 6}):getLayer(1).name), "
                        "#D:getBlock({9, 170, 6}):getLayer(1).name > 0, D:getBlock({9, 170, 6}):getLayer(2).id",
                        "base:stone\tstring\ttrue\tbase:void"),
              "base:stone\tstring\ttrue\tbase:void");
    EXPECT_EQ(lua("D:setBlock({10, 170, 6}, 'base:stone', {shape = 'base:shapes/slab'})"), "true");
    // The assert keeps the poll honest: until the slab has landed the cell is still air, and the
    // call then fails with the assertion's message, which is not the wanted one. Only the refusal
    // by getLayer on the landed slab ends the wait.
    EXPECT_EQ(lua_until("pcall(function() local b = D:getBlock({10, 170, 6}) assert(b.id == 'base:stone') "
                        "return b:getLayer(1) end)",
                        "false\tgetLayer: not a layered strata block"),
              "false\tgetLayer: not a layered strata block");
    // A moved pos moves the object: set goes to the new cell.
    EXPECT_EQ(lua("pcall(function() local b = D:getBlock({6, 170, 6}) b.pos = {x = 7, y = 170, z = 6, dim = D.id} "
                  "b:set('base:stone', {shape = 'no:shape'}) end)"),
              "true");
    // The old cell must still be empty, which shows that set took its target from the replaced pos
    // and not from where the object was first read. The unknown shape name does not stop the edit:
    // the stone lands all the same.
    EXPECT_EQ(lua_until("D:getBlock({7, 170, 6}).id, D:getBlock({6, 170, 6}).id == D.empty_block",
                        "base:stone\ttrue"),
              "base:stone\ttrue");
    // The frozen mark travels with the queued set as a status.
    EXPECT_EQ(lua("D:setBlock({8, 170, 6}, 'base:stone', {frozen = 'gravity'})"), "true");
    // frozen is nil on a cell without the mark. The "or {}" turns that into a plain nil result, so
    // the polls made before the edit lands do not raise.
    EXPECT_EQ(lua_until("D:getBlock({8, 170, 6}).id, (D:getBlock({8, 170, 6}).frozen or {})[1]",
                        "base:stone\tgravity"),
              "base:stone\tgravity");
    EXPECT_EQ(lua("select(2, pcall(D.setBlock, D, {8, 170, 6}, 'base:stone', {frozen = 'nonsense'})) ~= nil"), "true");
    // So does it with every cell of a box and of a structure.
    EXPECT_EQ(lua("D:fillBlock({11, 170, 6}, {12, 170, 6}, 'base:stone', {frozen = 'gravity'}), "
                  "D:setBlocks({13, 170, 6}, {key = {f = {'base:stone', {frozen = 'heat'}}, s = 'base:stone'}, "
                  "layers = {{'fsf'}}})"),
              "2\t3");
    // The row 'fsf' starts at x 13 and runs along +x, so 13 and 15 get the key entry with heat and
    // 14 gets the bare stone. The nil in the middle shows that an option belongs to its key entry
    // and does not spread over the structure. Cells 11 and 12 come from the box, whose option
    // applies to both.
    EXPECT_EQ(lua_until("(D:getBlock({11, 170, 6}).frozen or {})[1], (D:getBlock({12, 170, 6}).frozen or {})[1], "
                        "(D:getBlock({13, 170, 6}).frozen or {})[1], D:getBlock({14, 170, 6}).frozen, "
                        "(D:getBlock({15, 170, 6}).frozen or {})[1]",
                        "gravity\tgravity\theat\tnil\theat"),
              "gravity\tgravity\theat\tnil\theat");
}

// A rotation of 5 is a full round of four quarter turns plus one, so it has to land exactly where
// rotation 1 would.
TEST_F(WorldsLua, SetBlocksRotationFiveTurnsAsOne)
{
    ASSERT_TRUE(server->console_line("D = Worlds.current():dim()"));
    // Rotation 1 takes the row's run (+x) to +z and the next row (+z) to -x.
    EXPECT_EQ(lua("D:setBlocks({40, 160, 40}, {key = {s = 'base:stone', c = 'clear'}, layers = {{'ss', 's'}, {'c'}}}, "
                  "{rotation = 5})"),
              "4");
    // Traced from the origin {40,160,40}: the second 's' of the first row moves from x+1 to z+1,
    // giving {40,160,41}, and the 's' of the second row moves from z+1 to x-1, giving {39,160,40}.
    // {41,160,40} is where the unturned structure would have put a stone, so it must be empty. The
    // 'c' on the layer above is the fourth edit in the count.
    EXPECT_EQ(lua_until("D:getBlock({40, 160, 40}).id, D:getBlock({40, 160, 41}).id, D:getBlock({39, 160, 40}).id, "
                        "D:getBlock({41, 160, 40}).id == D.empty_block",
                        "base:stone\tbase:stone\tbase:stone\ttrue"),
              "base:stone\tbase:stone\tbase:stone\ttrue");
}

TEST_F(WorldsLua, SetBlocksTurnsAKeysOrientationWithTheStructureAndKeepsItsSnap)
{
    ASSERT_TRUE(server->console_line("D = Worlds.current():dim()"));
    // Both calls get the same table K, the plain one first. If setBlocks wrote the turned
    // orientation back into its argument, later uses of K would turn too far.
    ASSERT_TRUE(server->console_line("K = {key = {c = {'base:chest', {orientation = 0, snap = true}}}, layers = {{'c'}}}"));
    EXPECT_EQ(lua("D:setBlocks({20, 170, 6}, K), D:setBlocks({22, 170, 6}, K, {rotation = 1})"), "1\t1");
    const std::string got = lua_until(
        "D:getBlock({20, 170, 6}).id, D:getBlock({20, 170, 6}).front.x, D:getBlock({20, 170, 6}).front.z, "
        "D:getBlock({22, 170, 6}).id, D:getBlock({22, 170, 6}).front.x, D:getBlock({22, 170, 6}).front.z, "
        "D:getBlock({22, 170, 6}).snap",
        "base:chest\t0\t1\tbase:chest\t-1\t0\ttrue");
    // Orientation 0 faces +z, read as front 0, 1. One quarter turn takes +z to -x, so the second
    // chest reads -1, 0: the same turn that moves a structure's rows. Its snap flag has to come
    // through the turn unchanged.
    EXPECT_EQ(got, "base:chest\t0\t1\tbase:chest\t-1\t0\ttrue");
}

// Scripts find a cell in the flat list by its place, so the order is part of what getBlocks
// promises.
TEST_F(WorldsLua, GetBlocksAreYMajorThenZThenX)
{
    ASSERT_TRUE(server->console_line("D = Worlds.current():dim()"));
    // The corners are passed high to low on each axis, and the list must still start at the lowest
    // one. The box is 3 wide, 2 high and 2 deep, so the place is 1 + dx + 3 * dz + 6 * dy. Entry 2
    // is one step along x, {1,100,4}, and entry 12 is 1 + 2 + 3 + 6, the far corner {2,101,5}.
    EXPECT_EQ(lua("(function() local b = D:getBlocks({2, 101, 5}, {0, 100, 4}) local p1, p2, p12 = b[1].pos, b[2].pos, "
                  "b[12].pos return #b, p1.x, p1.y, p1.z, p2.x, p2.z, p12.x, p12.y, p12.z, b[1].pos.dim == D.id "
                  "end)()"),
              "12\t0\t100\t4\t1\t4\t2\t101\t5\ttrue");
}

TEST_F(WorldsLua, GetBlocksObjectsAreBlockObjectsOfTheirOwnCells)
{
    ASSERT_TRUE(server->console_line("D = Worlds.current():dim()"));
    // Plain Lua tables compare by identity, so the last three values ask whether neighbouring
    // entries have tables of their own. Were pos, up or layers shared, a script changing one block
    // object would change the others too. Entry 4 of this 2 x 2 box is x 1, z 1.
    EXPECT_EQ(lua("(function() local b = D:getBlocks({0, 100, 0}, {1, 100, 1}) local m = getmetatable(b[1]) "
                  "return m == getmetatable(D:getBlock({0, 100, 0})), getmetatable(b[4]) == m, b[4].pos.x, "
                  "b[4].pos.z, type(b[2].set), b[1].pos ~= b[2].pos, b[1].up ~= b[2].up, b[3].layers ~= b[4].layers "
                  "end)()"),
              "true\ttrue\t1\t1\tfunction\ttrue\ttrue\ttrue");
}

TEST_F(WorldsLua, GetBlocksGivesWhatGetBlockGivesForEachCellAcrossAChunkEdge)
{
    ASSERT_TRUE(server->console_line("D = Worlds.current():dim()"));
    // Flat turns a value into text so that two tables can be compared by content. pairs gives no
    // fixed order, hence the sort by the keys' text: {b=2, a=1} and {a=1, b=2} both become
    // "{a=1,b=2}". It calls itself for nested tables and keeps no list of visited ones, so a table
    // that refers back to itself would never finish.
    ASSERT_TRUE(server->console_line(
        "function Flat(v) if type(v) ~= 'table' then return tostring(v) end local k = {} for key in pairs(v) do "
        "k[#k + 1] = key end table.sort(k, function(a, b) return tostring(a) < tostring(b) end) local out = {} "
        "for _, key in ipairs(k) do out[#out + 1] = tostring(key) .. '=' .. Flat(v[key]) end "
        "return '{' .. table.concat(out, ',') .. '}' end"));
    // Cells that differ between the two reads (the world ticks between them)
    // are read again until both agree.
    const std::string got = lua_until(
        "(function() local b = D:getBlocks({62, 60, 0}, {65, 67, 1}) local n, same = 0, 0 "
        "for y = 60, 67 do for z = 0, 1 do for x = 62, 65 do n = n + 1 "
        "if Flat(b[n]) == Flat(D:getBlock({x, y, z})) then same = same + 1 end end end end "
        "return #b, same end)()",
        "64\t64");
    // The box is 4 x 8 x 2 = 64 cells. The script counts n with y outermost, then z, then x
    // innermost, the order in which getBlocks fills its list, so b[n] and the single read are the
    // same cell. x runs from 62 to 65 and so has two cells on each side of 64.
    EXPECT_EQ(got, "64\t64");
}

TEST_F(WorldsLua, FillLandsOnATickAndTheClientSeesIt)
{
    ASSERT_TRUE(server->console_line("D = Worlds.current():dim()"));
    // P is read once and stays as it was, so the coordinates computed from it in separate console
    // lines agree.
    ASSERT_TRUE(server->console_line("P = Players.get('alice').pos"));
    // floor, not truncation, gives the cell a point lies in: -0.5 belongs to cell -1. Three cells
    // up keeps the box near the player, so that the client is told about it.
    const std::string at = lua("math.floor(P.x), math.floor(P.y) + 3, math.floor(P.z)");
    int x = 0, y = 0, z = 0;
    // An error text or a timeout text does not yield three numbers, so the test stops here and
    // prints it, before bad coordinates are used.
    ASSERT_EQ(sscanf(at.c_str(), "%d\t%d\t%d", &x, &y, &z), 3) << at;
    const std::string box = "{" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "}, {" +
                            std::to_string(x + 1) + ", " + std::to_string(y) + ", " + std::to_string(z) + "}";
    EXPECT_EQ(lua("D:fillBlock(" + box + ", 'base:stone', {color = '#f00'})"), "2");
    net_test_frame_t frame;
    packet_block_update_t update{};
    bool seen = false;
    std::string heard;
    // steady_clock is used for the limit because it does not jump when the system time is set.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!seen && std::chrono::steady_clock::now() < until) {
        if (!client->receive(&frame, 500))
            continue;
        net_buffer_t r = net_buffer_reader(frame.payload.data(), frame.payload.size());
        // A single update has no header, so its count stays 1; a batch overwrites it from its
        // header. After that both kinds go through the same read loop, each record starting where
        // the reader left off.
        uint16_t count = 1;
        if (frame.type == PACKET_BLOCK_UPDATE_BATCH) {
            if (!packet_block_update_batch_header_read(&r, &count))
                continue;
        } else if (frame.type != PACKET_BLOCK_UPDATE) {
            continue;
        }
        for (uint16_t i = 0; i < count && !seen; i++) {
            // Cleared before each read so that no field of the previous record can remain. Both
            // loops stop at the match, so update still holds the matching record when its block
            // number is compared below.
            update = packet_block_update_t{};
            if (!packet_block_update_read(&r, &update))
                break;
            // The second cell of the box is the one awaited, so the fill must have reached beyond
            // its first corner. A block number other than 0 is required as well as the position.
            seen = update.x == x + 1 && update.y == y && update.z == z && update.block != 0;
            // The updates that did arrive are collected for the failure message, and the cap keeps
            // a busy area from flooding it.
            if (heard.size() < 2000)
                heard += std::to_string(update.x) + "," + std::to_string(update.y) + "," + std::to_string(update.z) +
                         "=" + std::to_string(update.block) + " ";
        }
    }
    EXPECT_TRUE(seen) << heard;
    // The index a script reads and the number sent to the client must be the same for one block.
    // This ties the server's state to what the packet carried, beyond the mere arrival of an
    // update.
    EXPECT_EQ(lua("Worlds.current():dim():getBlock({" + std::to_string(x + 1) + ", " + std::to_string(y) + ", " +
                  std::to_string(z) + "}).index"),
              std::to_string(update.block));
    const std::string cell = "{" + std::to_string(x + 1) + ", " + std::to_string(y) + ", " + std::to_string(z) + "}";
    EXPECT_EQ(lua_until("D:getBlock(" + cell + ").id, D:getBlock(" + cell + ").color, D:getBlock(" + cell +
                            ").fill, D:getBlock(" + cell + ").is_solid",
                        "base:stone\t#f00\t16\ttrue"),
              "base:stone\t#f00\t16\ttrue");
    EXPECT_EQ(lua("pcall(function() D:getBlock(" + cell + "):clear() end)"), "true");
    EXPECT_EQ(lua_until("D:getBlock(" + cell + ").id == D.empty_block", "true"), "true");
}

// Covers the two limits on edits: the size of a single box, refused as a whole, and the number of
// cells waiting in the queue, which the environment value set in the suite's setup holds at 70000.
TEST_F(WorldsLua, BigFillLandsAndAScriptLoopMeetsTheQueueBound)
{
    ASSERT_TRUE(server->console_line("D = Worlds.current():dim()"));
    // A box one cell too large queues nothing: a later edit lands alone.
    EXPECT_EQ(lua("pcall(D.fillBlock, D, {0, 250, 0}, {65536, 250, 0}, 'base:stone')"),
              "false\tfillBlock: region too large (65537 cells, max 65536)");
    EXPECT_EQ(lua("D:setBlock({0, 251, 0}, 'base:stone')"), "true");
    // The stone at y 251 was queued after the refused box, so once it can be read, cells of that
    // box would have shown too. Its two end cells are still empty.
    EXPECT_EQ(lua_until("D:getBlock({0, 251, 0}).id, D:getBlock({0, 250, 0}).id == D.empty_block, "
                        "D:getBlock({65536, 250, 0}).id == D.empty_block",
                        "base:stone\ttrue\ttrue"),
              "base:stone\ttrue\ttrue");
    // 64 x 16 x 64 is 65536 cells, exactly the largest box allowed and still under the queue's
    // 70000.
    EXPECT_EQ(lua("D:fillBlock({0, 200, 0}, {63, 215, 63}, 'base:stone')"), "65536");
    EXPECT_EQ(lua_until("D:getBlock({63, 215, 63}).id, D:getBlock({0, 200, 0}).id", "base:stone\tbase:stone"),
              "base:stone\tbase:stone");
    // The slowed tick drains at most once or twice while the loop runs.
    const std::string got =
        lua("(function() local n = 0 for i = 1, 60 do local ok, e = pcall(D.fillBlock, D, {0, 230, 0}, {15, 245, 15}, "
            "'base:stone') if not ok then return n, e end n = n + 1 end return n end)()",
            3000);
    int calls = 0;
    char text[200] = {0};
    // Two fields are needed: the number of successful calls and the error text. If the bound never
    // took hold the loop would return just 60, only one field would match, and the test would stop
    // here. The width 199 leaves room for the closing zero in text[200].
    ASSERT_EQ(sscanf(got.c_str(), "%d\t%199[^\n]", &calls, text), 2) << got;
    // Each box is 16 x 16 x 16 = 4096 cells. Seventeen of them make 69632 and fit under 70000, an
    // eighteenth would make 73728. Cells drained meanwhile only raise the number of calls that
    // succeed, so 17 is the least to expect from an empty queue.
    EXPECT_GE(calls, 17);
    EXPECT_LT(calls, 60);
    // rfind with position 0 can only match at the very start, so this checks the prefix without
    // searching the rest of the text.
    EXPECT_EQ(std::string(text).rfind("fillBlock: queue full (", 0), 0u) << text;
    EXPECT_NE(std::string(text).find("max 70000)"), std::string::npos) << text;
    // Over the bound nothing is queued: the queue drains and calls succeed again.
    EXPECT_EQ(lua_until("pcall(D.fillBlock, D, {0, 230, 0}, {15, 245, 15}, 'base:stone')", "true\t4096"),
              "true\t4096");
}

// The suite's server with one block more: a tight wall (no pores, 200 kPa) that
// a blast can crack and break, where the shipped solids let it through.
class BurstLua : public WorldsLua {
protected:
    // gtest finds this function through the fixture class, so it takes the place of the base's
    // setup, and this server runs without the slow tick and the small queue. The teardown is the
    // inherited one, which is why the objects go into the base's static pointers.
    static void SetUpTestSuite()
    {
        dir = new temp_dir_t();
        server = new net_test_server_t();
        server->console = true;
        // The shipped assets are copied into the suite's own directory first, because the wall is
        // added to that copy and the server is then pointed at it. Both steps must be done before
        // start().
        std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), dir->file("assets"),
                              std::filesystem::copy_options::recursive);
        dir->write("assets/base/blocks/wall.json", R"({"properties": {"density": {"solid": 2400},
            "heat_capacity": 800, "strength": 200000, "porosity": 0, "support_reach": -1}})");
        ASSERT_TRUE(server->start(*dir, {"--world.seed=7", "--assets-dir=" + dir->file("assets")}));
        client = new net_test_client_t();
        uint8_t uuid[16];
        net_test_uuid(9, uuid);
        ASSERT_TRUE(client->connect(server->port));
        ASSERT_TRUE(client->join("alice", uuid));
    }
};

TEST_F(BurstLua, AnExplosionBreaksTheWallUnderItAndTheClientHearsAndSeesIt)
{
    ASSERT_TRUE(server->console_line("D = Worlds.current():dim()"));
    ASSERT_TRUE(server->console_line("P = Players.get('alice').pos"));
    // A 3 x 3 wall plate hanging in the air a few cells from the player.
    const std::string at = lua("math.floor(P.x) + 7, math.floor(P.y) + 8, math.floor(P.z)");
    int x = 0, y = 0, z = 0;
    ASSERT_EQ(sscanf(at.c_str(), "%d\t%d\t%d", &x, &y, &z), 3) << at;
    auto cell = [](int cx, int cy, int cz) {
        return "{" + std::to_string(cx) + ", " + std::to_string(cy) + ", " + std::to_string(cz) + "}";
    };
    // Three by three cells in one layer, so nine edits are queued.
    EXPECT_EQ(lua("D:fillBlock(" + cell(x - 1, y, z - 1) + ", " + cell(x + 1, y, z + 1) + ", 'base:wall')"), "9");
    // The plate may straddle a chunk edge, whose two halves land on different
    // ticks: all nine cells are in before the blast.
    std::string plate = "true";
    // Builds one long "and" of nine comparisons, so the poll gets a single true only when each
    // cell of the plate has landed.
    for (int dz = -1; dz <= 1; dz++)
        for (int dx = -1; dx <= 1; dx++)
            plate += " and D:getBlock(" + cell(x + dx, y, z + dz) + ").id == 'base:wall'";
    ASSERT_EQ(lua_until(plate, "true"), "true");
    net_test_frame_t frame;
    // Frames about the laying of the plate may still be waiting. They are read and dropped until
    // none comes within the wait, so that the loop after the blast judges new updates and not
    // those old ones.
    while (client->receive(&frame, 200)) {
    }
    // Kept as text, since lua() returns text; the update's number is converted with to_string for
    // the comparison. It is read while the middle still is a wall.
    const std::string wall = lua("D:getBlock(" + cell(x, y, z) + ").index");
    // A megajoule in the air just above the plate's middle: the middle breaks,
    // the four walls beside it, a little farther off, only crack.
    ASSERT_EQ(lua("D:explode(" + cell(x, y + 1, z) + ", 1e6)"), "true");
    // The index of a cell that holds no block, taken from the one above the plate, so that no
    // number has to be written into the test.
    const std::string empty = lua("D:getBlock(" + cell(x, y + 1, z) + ").index");
    // Offsets in x and z to the four cells that share a side with the middle. The corners of the
    // plate are farther off and are not judged.
    const int beside[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    bool cracked[4] = {false, false, false, false};
    auto all_cracked = [&] { return cracked[0] && cracked[1] && cracked[2] && cracked[3]; };
    bool broken = false, heard = false;
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The sound and the block changes come in separate frames and in no order the test relies on,
    // so each condition is collected on its own until all hold or 30 seconds have passed.
    while (!(broken && heard && all_cracked()) && std::chrono::steady_clock::now() < until) {
        if (!client->receive(&frame, 500))
            continue;
        net_buffer_t r = net_buffer_reader(frame.payload.data(), frame.payload.size());
        if (frame.type == PACKET_SOUND_EMIT) {
            packet_sound_emit_t sound{};
            ASSERT_TRUE(packet_sound_emit_read(&r, &sound));
            if (strcmp(sound.sound, "base:sounds/burst") == 0) {
                heard = true;
                // The blast was set in the cell above the middle, and the sound comes from that
                // cell's centre: half a cell in on each axis, which makes the height y + 1 + 0.5.
                EXPECT_DOUBLE_EQ(sound.x, x + 0.5);
                EXPECT_DOUBLE_EQ(sound.y, y + 1.5);
                EXPECT_DOUBLE_EQ(sound.z, z + 0.5);
            }
            continue;
        }
        uint16_t count = 1;
        if (frame.type == PACKET_BLOCK_UPDATE_BATCH) {
            if (!packet_block_update_batch_header_read(&r, &count))
                continue;
        } else if (frame.type != PACKET_BLOCK_UPDATE) {
            continue;
        }
        // Unlike the loop in the fill test, this one reads a batch to its end, because one batch
        // can carry the broken middle and several cracked sides together.
        for (uint16_t i = 0; i < count; i++) {
            packet_block_update_t update{};
            if (!packet_block_update_read(&r, &update))
                break;
            if (seen.size() < 2000)
                seen += cell(update.x, update.y, update.z) + "=" + std::to_string(update.block) + " ";
            // The flags are only ever raised, so a later update of the same cell cannot take back
            // what was already seen.
            broken |= update.x == x && update.y == y && update.z == z && std::to_string(update.block) == empty;
            // A cracked wall keeps its block number and differs from a whole one by the status it
            // carries, so both are checked. The number alone would also fit an undamaged wall.
            for (int b = 0; b < 4; b++)
                cracked[b] |= update.x == x + beside[b][0] && update.y == y && update.z == z + beside[b][1] &&
                              std::to_string(update.block) == wall && update.status_count > 0;
        }
    }
    EXPECT_TRUE(heard);
    EXPECT_TRUE(broken) << "empty block " << empty << ": " << seen;
    EXPECT_TRUE(all_cracked()) << "wall block " << wall << ": " << seen;
    EXPECT_EQ(lua_until("D:getBlock(" + cell(x, y, z) + ").id == D.empty_block", "true"), "true");
    // The client's view is confirmed on the server: the four sides are cracked but still walls.
    for (int b = 0; b < 4; b++)
        EXPECT_EQ(lua("D:getBlock(" + cell(x + beside[b][0], y, z + beside[b][1]) + ").id"), "base:wall");
}

// A world with electric members: one of each element the methods set, laid
// by the script in open sky, where they hang anchored.
const struct {
    // A path below the assets directory, with the JSON text to write there. The tests depend on
    // several of these values: 2 inputs make a 4-bit table, size 16 bounds the memory's addresses,
    // and max_span 8 is what the wire to x 14 exceeds.
    const char *rel;
    const char *text;
} k_electric_assets[] = {
    {"base/blocks/copper.json",
     R"({"properties": {"density": {"solid": 8960}, "heat_capacity": 385, "electrical_conductivity": 59600000,
        "melting_point": 1358}})"},
    {"base/items/copper_wire.json", R"({"material": "base:copper", "wire": {"max_span": 8,
        "cross_section": 0.000001}, "components": {"stack_size": 64}})"},
    {"base/blocks/resistor.json", R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]},
        {"name": "b", "at": [1, 0.5, 0.5]}], "max_wires": 4, "element": {"type": "load", "resistance": 10}},
        "properties": {"support_reach": -1}})"},
    {"base/blocks/source.json", R"({"electric": {"terminals": [{"name": "a", "at": [0, 0.5, 0.5]},
        {"name": "b", "at": [1, 0.5, 0.5]}], "max_wires": 4, "element": {"type": "source", "emf": 100,
        "resistance": 0.001}}, "properties": {"support_reach": -1}})"},
    {"base/blocks/battery.json", R"({"electric": {"terminals": [{"name": "p"}, {"name": "n"}],
        "element": {"type": "battery", "emf": 12, "emf_empty": 10, "capacity": 1, "resistance": 0.1}},
        "properties": {"support_reach": -1}})"},
    {"base/blocks/motor.json", R"({"electric": {"terminals": [{"name": "a"}, {"name": "b"}],
        "element": {"type": "machine", "k": 1, "resistance": 1}}, "properties": {"support_reach": -1}})"},
    {"base/blocks/switch.json", R"({"electric": {"terminals": [{"name": "c"}, {"name": "s"}, {"name": "m"}],
        "element": {"type": "switch", "value": 5}}, "properties": {"support_reach": -1}})"},
    {"base/blocks/gate.json", R"({"electric": {"terminals": [{"name": "p"}, {"name": "g"}, {"name": "x"},
        {"name": "y"}, {"name": "q"}], "element": {"type": "logic",
        "logic": {"inputs": 2, "table": "0001", "settable": true}}}, "properties": {"support_reach": -1}})"},
    {"base/blocks/memory.json", R"({"electric": {"terminals": [{"name": "p"}, {"name": "n"},
        {"name": "addr", "bus": true}, {"name": "we"}, {"name": "clk"}, {"name": "data", "bus": true}],
        "element": {"type": "logic", "logic": {"kind": "memory", "io": ["data"], "size": 16}}},
        "properties": {"support_reach": -1}})"},
    {"base/blocks/decoder.json", R"({"electric": {"terminals": [{"name": "p"}, {"name": "n"},
        {"name": "a", "bus": true}, {"name": "sel"}], "element": {"type": "logic",
        "logic": {"kind": "decoder", "settable": true}}}, "properties": {"support_reach": -1}})"},
};

// Like WorldsLua but on its own, with no client, since the tests only ask the console. The row of
// members is laid once in the setup and shared, so settings and wires made by one test are still
// there for the next.
class ElectricLua : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new temp_dir_t();
        server = new net_test_server_t();
        server->console = true;
        std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), dir->file("assets"),
                              std::filesystem::copy_options::recursive);
        // Added after the shipped assets are in place and before the server starts, so that it
        // loads the new blocks together with the copied ones.
        for (const auto &f : k_electric_assets)
            dir->write("assets/" + std::string(f.rel), f.text);
        ASSERT_TRUE(server->start(*dir, {"--world.seed=7", "--assets-dir=" + dir->file("assets")}));
        // One member of each kind along x at y 200: 0 resistor, 2 source, 4 battery, 6 motor, 8 switch, 10 gate,
        // 12 memory, 14 decoder; 16 stays empty.
        ASSERT_TRUE(server->console_line(
            "D = Worlds.current():dim() K = {'resistor', 'source', 'battery', 'motor', 'switch', 'gate', 'memory', "
            "'decoder'} for i, k in ipairs(K) do D:setBlock({(i - 1) * 2, 200, 0}, 'base:' .. k) end"));
        // at() fetches the cell anew on each call, so within one console line a reading that
        // follows a setter comes from a fresh object. The members stand two apart, at x = (i - 1)
        // * 2: the fifth, the switch, is at 8 and the eighth, the decoder, at 14.
        ASSERT_TRUE(server->console_line("function at(x) return D:getBlock({x, 200, 0}) end"));
    }
    static void TearDownTestSuite()
    {
        if (server)
            server->stop();
        delete server;
        delete dir;
        server = nullptr, dir = nullptr;
    }
    static std::string lua(const std::string &expr)
    {
        const std::string tag = "@e" + std::to_string(++asked);
        EXPECT_TRUE(server->console_line("print('" + tag + "', " + expr + ")"));
        const std::string needle = tag + "\t";
        for (int i = 0; i < 3000; i++) {
            // A line that raised is looked for in the log, and only on every 50th pass, about
            // twice a second, as that means searching the whole log again. The quote after the tag
            // keeps "@e1" from matching "@e12".
            if (i % 50 == 49 && server->log().find("Error: 'print('" + tag + "'") != std::string::npos)
                return "<error in " + expr + ">";
            const std::string out = server->output();
            const size_t at = out.find(needle);
            if (at != std::string::npos) {
                const size_t end = out.find('\n', at);
                if (end != std::string::npos)
                    return out.substr(at + needle.size(), end - at - needle.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string log = server->log();
        return "<no answer to " + expr + ">" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
    // Polls until the expression prints want (edits and solves land on ticks).
    static std::string lua_until(const std::string &expr, const std::string &want)
    {
        std::string got;
        for (int i = 0; i < 150; i++) {
            got = lua(expr);
            // An answer starting with '<' is an error or a timeout and ends the poll at once. An
            // expression polled here must therefore not index a member that may still be nil. An
            // empty answer is fine: for an empty std::string, got[0] is the null character.
            if (got == want || got[0] == '<')
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return got;
    }
    static void members_placed()
    {
        // Waits for both ends of the row, using comparisons with nil that do not raise while the
        // edits are still queued. The tests call this first because their own expressions index
        // the readings directly.
        ASSERT_EQ(lua_until("at(0):electric() ~= nil, at(14):electric() ~= nil", "true\ttrue"), "true\ttrue");
    }
    static temp_dir_t *dir;
    static net_test_server_t *server;
    static int asked;
};

temp_dir_t *ElectricLua::dir = nullptr;
net_test_server_t *ElectricLua::server = nullptr;
int ElectricLua::asked = 0;

// Walks through the setters one kind of member at a time. A setter used on the wrong kind, or on a
// cell without a member, answers false, 0 or nil; only a badly formed argument raises.
TEST_F(ElectricLua, MemberMethodsSetAndReadTheirElements)
{
    members_placed();
    // Rows change the members and the next rows read the result. In the memory, 'DE:AD:BE:EF'
    // fills bytes 0 to 3; 'ABC' then writes only AB, giving ABAD; 'c d' at address 1 joins into
    // CD, giving ABCDBE. Four bytes written at 14 in a memory of 16 leave room for two, so the
    // call returns 2, and a read of 100 from 12 stops at the end: 00000102. Truth tables are
    // fitted to four bits: '1 0 1' becomes 1010 and seventy ones become 1111.
    struct {
        const char *expr, *want;
    } cases[] = {
        // Readings, and the refusals of cells without a member.
        {"at(0):electric().element, at(0):electric().terminals, at(8):electric().terminals, at(0):electric().kind",
         "load\t2\t3\tdc"},
        {"at(16):electric(), at(16):electricLoad(5), at(0):electricMachine(1, 1), at(0):electricCharge(1)",
         "nil\tfalse\tfalse\tfalse"},
        {"at(4):electric().charge ~= nil, at(6):electric().k ~= nil, at(0):electric().emf, at(8):electric().on ~= nil",
         "true\ttrue\tnil\ttrue"},
        {"D:electric({0, 200, 0}).element, D:electric({0, 200, 0}).loaded, D:electric({16, 200, 0})",
         "load\ttrue\tnil"},
        {"pcall(D.electric, D, 5)", "false\telectric: needs a {x,y,z} position"},
        // Settings.
        {"at(0):electricLoad(25), at(0):electricLoad()", "true\ttrue"},
        {"at(2):electricSource(12, 0.5), at(2):electricSource(12, 0.5, 'ac'), at(2):electricSource(24, 1, 'dc')",
         "true\ttrue\ttrue"},
        {"pcall(at(2).electricSource, at(2), 12, 0.5, 'AC')", "false\texpected \"dc\" or \"ac\", got 'AC'"},
        {"at(6):electricMachine(2, 3), at(8):electricValue(7), at(8):electricValue(7, 0.25)", "true\ttrue\ttrue"},
        {"at(4):electricCharge(1e9)", "true"},
        {"at(0):electricBroken(true), at(0):electric().broken, at(0).status['base:broken'] ~= nil",
         "true\ttrue\ttrue"},
        {"at(0):electricBroken(false), at(0):electric().broken, at(0).status['base:broken'] == nil",
         "true\tfalse\ttrue"},
        // Address decoder ranges.
        {"at(14):electricRange(16, 31), at(14):electricLogic().from, at(14):electricLogic().to", "true\t16\t31"},
        {"at(14):electricRange(0, 0xFFFF), at(14):electricLogic().to, at(14):electricLogic().table",
         "true\t65535\tnil"},
        {"pcall(at(14).electricRange, at(14), 0x10000, 0)", "false\telectricRange: addresses 0..0xFFFF"},
        {"pcall(at(14).electricRange, at(14), -1, 5)", "false\telectricRange: addresses 0..0xFFFF"},
        {"pcall(at(14).electricRange, at(14), 0, 65536)", "false\telectricRange: addresses 0..0xFFFF"},
        // Truth tables: two inputs and one output make four bits.
        {"at(10):electricLogic().table, at(10):electricLogic().in_bits, at(10):electricLogic().inputs, "
         "at(10):electricLogic().outputs, at(10):electricLogic().size",
         "0001\t2\t2\t1\tnil"},
        {"at(10):electricLogic('1 0 1'), at(10):electricLogic().table", "true\t1010"},
        {"at(10):electricLogic(string.rep('1', 70)), at(10):electricLogic().table", "true\t1111"},
        {"select('#', pcall(at(10).electricLogic, at(10), 5)), (pcall(at(10).electricLogic, at(10), 5))", "2\tfalse"},
        {"at(0):electricLogic(), at(0):electricLogic('1'), at(14):electricLogic('1')", "nil\tfalse\ttrue"},
        // Memories: hex pairs, other characters skipped, a lone last digit dropped.
        {"at(12):electricLogic().size, at(12):electricMemoryWrite(0, 'DE:AD:BE:EF'), at(12):electricMemory(0, 4)",
         "16\t4\tDEADBEEF"},
        {"at(12):electricMemoryWrite(0, 'ABC'), at(12):electricMemory(0, 2)", "1\tABAD"},
        {"at(12):electricMemoryWrite(1, 'c d'), at(12):electricMemory(0, 3)", "1\tABCDBE"},
        {"at(12):electricMemoryWrite(0, 'xyz'), at(12):electricMemoryWrite(0, 'F'), at(12):electricMemory(0, 1)",
         "0\t0\tAB"},
        {"at(12):electricMemoryWrite(14, ' 01 02 03 04'), at(12):electricMemory(12, 100)", "2\t00000102"},
        {"at(12):electricMemory(16, 4), at(12):electricMemory(65535, 65536), at(0):electricMemory(0, 1)",
         "\t\tnil"},
        // An address past 32 bits must not wrap onto the memory's start.
        {"at(12):electricMemory(4294967296, 1), at(12):electricMemoryWrite(4294967296, 'FF'), "
         "at(12):electricMemory(0, 1)",
         "\t0\tAB"},
        {"at(0):electricMemoryWrite(0, 'AA'), at(16):electricMemoryWrite(0, 'AA')", "0\t0"},
        {"pcall(at(12).electricMemory, at(12), 0, 0)", "false\telectricMemory: addr >= 0, count 1..65536"},
        {"pcall(at(12).electricMemory, at(12), 0, 65537)", "false\telectricMemory: addr >= 0, count 1..65536"},
        {"pcall(at(12).electricMemory, at(12), -1, 1)", "false\telectricMemory: addr >= 0, count 1..65536"},
        {"pcall(at(12).electricMemoryWrite, at(12), -1, 'AA')", "false\telectricMemoryWrite: addr >= 0"},
        {"pcall(at(12).electric, {})", "false\telectric: block has no position (call it as block:electric(...))"},
    };
    // The order has to stay as listed. The readings checked after the loop are what the last
    // accepted settings left: the source's third call with 24 and dc, the motor's 2, the switch's
    // 7, and the charge of 1e9 cut down to the 3600 the battery holds.
    for (const auto &c : cases)
        EXPECT_EQ(lua(c.expr), c.want) << c.expr;
    // The settings show in the next solved readings.
    EXPECT_EQ(lua_until("at(2):electric().emf, at(2):electric().kind, at(6):electric().k, at(8):electric().value, "
                        "at(4):electric().charge",
                        "24\tdc\t2\t7\t3600"),
              "24\tdc\t2\t7\t3600");
}

TEST_F(ElectricLua, WiresAreLaidListedAndCut)
{
    members_placed();
    // The second call names the same two ends the other way round, and it adds a strand to the
    // existing wire instead of making another; the listing still shows one wire, with the ends as
    // first given. Refusals that depend on the world come back as false and a short reason, while
    // terminals outside 1..10, bad positions and unknown items raise. Two strands then need two
    // cuts, and the third cut finds nothing and returns nil.
    struct {
        const char *expr, *want;
    } cases[] = {
        {"D:wireConnect({0, 200, 0}, 2, {2, 200, 0}, 1, 'base:copper_wire')", "true\tnew"},
        {"D:wireConnect({2, 200, 0}, 1, {0, 200, 0}, 2, 'base:copper_wire')", "true\tstrand"},
        {"(function() local w = D:wires({0, 200, 0}) return #w, w[1].a.x, w[1].ta, w[1].b.x, w[1].tb, w[1].item, "
         "w[1].strands, w[1].length > 0 end)()",
         "1\t0\t2\t2\t1\tbase:copper_wire\t2\ttrue"},
        {"#D:wires({2, 200, 0}), #D:wires({16, 200, 0})", "1\t0"},
        {"D:wireConnect({0, 200, 0}, 1, {14, 200, 0}, 4, 'base:copper_wire')", "false\ttoo_long"},
        {"D:wireConnect({0, 200, 0}, 1, {16, 200, 0}, 1, 'base:copper_wire')", "false\tno_terminal"},
        {"D:wireConnect({0, 200, 0}, 1, {2, 200, 0}, 2, 'base:flint')", "false\tnot_wire"},
        {"pcall(D.wireConnect, D, {0, 200, 0}, 0, {2, 200, 0}, 1, 'base:copper_wire')",
         "false\tterminal must be 1..10"},
        {"pcall(D.wireConnect, D, {0, 200, 0}, 1, {2, 200, 0}, 11, 'base:copper_wire')",
         "false\tterminal must be 1..10"},
        {"pcall(D.wireConnect, D, {0, 200, 0}, 1, 5, 1, 'base:copper_wire')",
         "false\twireConnect: needs (a, ta, b, tb, item) with {x,y,z} positions"},
        {"pcall(D.wireConnect, D, {0, 200, 0}, 1, {2, 200, 0}, 2, 'base:no_wire')",
         "false\twireConnect: unknown item 'base:no_wire'"},
        {"pcall(D.wires, D, 5)", "false\twires: needs a {x,y,z} position"},
        {"pcall(D.wireCut, D, {0, 200, 0}, 11)", "false\tterminal must be 1..10"},
        {"pcall(D.wireCut, D, 'x', 1)", "false\twireCut: needs a {x,y,z} position"},
        // Cutting takes one strand at a time, then nothing.
        {"D:wireCut({0, 200, 0}, 2).strands, D:wires({0, 200, 0})[1].strands", "1\t1"},
        {"D:wireCut({0, 200, 0}, 2).item, #D:wires({0, 200, 0}), D:wireCut({0, 200, 0}, 2)",
         "base:copper_wire\t0\tnil"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lua(c.expr), c.want) << c.expr;
}

TEST_F(ElectricLua, AListingHoldsTheFirst256Wires)
{
    members_placed();
    // 20 x 16 resistors chained along x: 304 neighbours, 300 of them wired.
    EXPECT_EQ(lua("D:fillBlock({0, 210, 0}, {19, 210, 15}, 'base:resistor')"), "320");
    // The far corner of the box is awaited before wiring, because wireConnect needs the members to
    // be there.
    EXPECT_EQ(lua_until("D:getBlock({19, 210, 15}):electric() ~= nil", "true"), "true");
    // The test of n comes before the call, so no further wire is laid once 300 are made. Counting
    // only the successful calls means that a refused connection shows up as a smaller result.
    EXPECT_EQ(lua("(function() local n = 0 for z = 0, 15 do for x = 0, 18 do if n < 300 and D:wireConnect({x, 210, "
                  "z}, 2, {x + 1, 210, z}, 1, 'base:copper_wire') then n = n + 1 end end end return n end)()"),
              "300");
    // Each of the 16 rows has 19 neighbouring pairs. Rows 0 to 14 use 285 wires and the last row
    // gets the remaining 15, ending at x 15, so the resistor at {19,210,15} has none. The one at
    // {5,210,5} has a wire on either side. The full listing stops at 256 although 300 wires exist.
    EXPECT_EQ(lua("#D:wires(), #D:wires({5, 210, 5}), #D:wires({19, 210, 15})"), "256\t2\t0");
}

TEST_F(ElectricLua, TheMethodsAreDocumentedWithTheirTypes)
{
    const std::string path = dir->file("meta.lua");
    // The extra parentheses cut pcall down to its first result, so whatever luaMeta returns does
    // not end up in the compared text. The path lies in the suite's directory, where the test can
    // read the written file itself.
    EXPECT_EQ(lua("(pcall(luaMeta, '" + path + "'))"), "true");
    const std::string meta = test_read_file(path);
    // Each text is a full signature with argument names and result type, so renaming a parameter
    // or changing a type fails here as well as dropping a method.
    for (const char *help : {"BlockObject:electricMemoryWrite(addr, hex) -> number", "BlockObject:setColor(color)",
                             "BlockObject:electric() -> table", "DimensionObject:wireCut(pos, terminal) -> table",
                             "DimensionObject:electric(pos) -> table"})
        EXPECT_NE(meta.find(help), std::string::npos) << help;
}

// A scripted probe: its tick records what the cell functions answer inside a
// tick; it shows a tooltip, takes uses and answers actions.
const char *const k_probe_script =
    "BlockEntities.register('test:probe', {\n"
    "  create = function() return {n = 0} end,\n"
    "  tick = function(s, ctx)\n"
    "    s.n = s.n + 1\n"
    "    local b = ctx:at(0, 0, 0)\n"
    "    s.live = b:entity() == s\n"
    "    local ok, e = pcall(b.setEntity, b, {})\n"
    "    s.err = e\n"
    "    ok, e = pcall(b.body, b)\n"
    "    s.body_err = e\n"
    "    local refused = 0\n"
    "    for _, m in ipairs({'setGases', 'setEntity', 'formMultiblock', 'useEntity', 'offerEntity',\n"
    "        'entityTooltip', 'entityAction', 'randomTick', 'body', 'supported', 'supportReach', 'bulkLevel',\n"
    "        'bulkTransition'}) do\n"
    "      ok, e = pcall(b[m], b, {})\n"
    "      if e == 'block:' .. m .. ' is not available inside a block entity tick' then refused = refused + 1 end\n"
    "    end\n"
    "    s.refused = refused\n"
    "    s.gravity = ctx:physics().gravity\n"
    "    s.physics_keys = 0\n"
    "    for _ in pairs(ctx:physics()) do s.physics_keys = s.physics_keys + 1 end\n"
    "    s.kinetic = b:kinetic() == nil\n"
    "    return true\n"
    "  end,\n"
    "  tooltip = function(s) return {'probe ' .. s.n} end,\n"
    "  on_use = function(s, ctx, stack) s.used = stack.item return 1 end,\n"
    "  on_action = function(s, ctx, a)\n"
    "    if a.name == 'give' then return {give = {item = 'base:flint', count = 2}} end\n"
    "    s.last = a.name s.v = a.args.v return true\n"
    "  end,\n"
    "})\n";

// Paths are relative to the assets directory. The bench pattern is a single row, master then two
// planks, and the multiblock test lays its cells to match. The probe block names the entity type
// 'test:probe', which has to be the name the script registers.
const struct {
    const char *rel, *text;
} k_view_assets[] = {
    {"test/blocks/crank.json", R"({"kinetic": {"source": true}})"},
    {"test/blocks/shaft.json", R"({"kinetic": {"torsion": 2}, "properties": {"strength": 1000}})"},
    {"test/blocks/pipe.json", R"({"pipe": {"ports": ["top", "bottom", "left", "right", "front", "back"]}})"},
    {"test/blocks/valve.json", R"({"pipe": {"ports": ["left", "right"], "valve": true}})"},
    {"test/blocks/pump.json", R"({"pipe": {"ports": ["left", "right"], "drive": true}})"},
    {"test/blocks/wall.json", R"({"properties": {"density": {"solid": 2000}, "strength": 10000000}})"},
    {"test/blocks/probe.json", R"({"kind": "modeled", "material": "base:oak",
        "block_entity": {"type": "test:probe"}, "properties": {"density": {"solid": 400}}})"},
    {"test/multiblocks/bench.json", R"({"master": "base:chest", "layers": [["MPP"]],
        "key": {"M": "master", "P": "base:planks/base.oak"}})"},
    {"test/scripts/entities/probe.lua", k_probe_script},
};

// The same console over a world whose assets add machines, a scripted block
// entity and a multiblock pattern, at the normal tick rate.
class BlockViewsLua : public WorldsLua {
protected:
    // Sets D once for the suite, which is why the tests below do not set it themselves. The assets
    // must be complete before start(), so the copy and the added files come first.
    static void SetUpTestSuite()
    {
        dir = new temp_dir_t();
        const std::filesystem::path assets = std::filesystem::path(dir->path()) / "assets";
        std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), assets,
                              std::filesystem::copy_options::recursive);
        for (const auto &f : k_view_assets)
            dir->write("assets/" + std::string(f.rel), f.text);
        server = new net_test_server_t();
        server->console = true;
        ASSERT_TRUE(server->start(*dir, {"--world.seed=7", "--assets-dir=" + assets.string()}));
        client = new net_test_client_t();
        uint8_t uuid[16];
        net_test_uuid(10, uuid);
        ASSERT_TRUE(client->connect(server->port));
        ASSERT_TRUE(client->join("bob", uuid));
        ASSERT_TRUE(server->console_line("D = Worlds.current():dim()"));
    }
    // Sets the cell, held against gravity, and waits for the tick that lands it.
    static void put(const std::string &cell, const std::string &block)
    {
        // Returns only after the block can be read back, so a row of put calls builds a structure
        // in a known order, and a later call can rely on what the earlier ones laid.
        EXPECT_EQ(lua("D:setBlock(" + cell + ", '" + block + "', {frozen = 'gravity'})"), "true");
        EXPECT_EQ(lua_until("D:getBlock(" + cell + ").id", block), block);
    }
};

TEST_F(BlockViewsLua, KineticReadingShowsRadiansPerSecondAsRpm)
{
    put("{2, 130, 2}", "test:crank");
    put("{2, 131, 2}", "test:shaft");
    ASSERT_TRUE(server->console_line("K = D:getBlock({2, 130, 2}) S = D:getBlock({2, 131, 2}) "
                                     "A = D:getBlock({2, 140, 2})"));
    // Waits until the shaft reports two members, that is until it and the crank below it are
    // joined. The "and" chain stops at the first nil, so polling before the members exist does not
    // raise.
    EXPECT_EQ(lua_until("K:kinetic() ~= nil and S:kinetic() ~= nil and S:kinetic().members == 2", "true"), "true");
    // 9.549296585513721 is 60 / (2 * pi), the revolutions per minute of 1 rad/s, so the exact
    // comparison holds after the conversion in and back out. The shaft is no source and refuses
    // kineticSource, and the empty cell A refuses both setters. The load of 3 is set back to 0 in
    // the next row, so the train runs unloaded when its speed is read afterwards.
    struct {
        const char *expr, *want;
    } cases[] = {
        {"K:kineticSource(9.549296585513721, 100)", "true"},
        {"K:kinetic().source_rpm == 9.549296585513721, K:kinetic().source_torque", "true\t100"},
        {"A:kinetic(), A:kineticSource(60, 1), A:kineticLoad(1)", "nil\tfalse\tfalse"},
        {"S:kineticSource(60, 1)", "false"},
        {"S:kineticLoad(3), S:kinetic().load", "true\t3"},
        {"S:kineticLoad(0), S:kinetic().capacity, S:kinetic().axis, S:kinetic().members", "true\t2000\ty\t2"},
        {"S:kinetic().weakest.x, S:kinetic().weakest.y, S:kinetic().weakest.z", "2\t131\t2"},
        {"pcall(K.kinetic, {})", "false\tkinetic: block has no position (call it as block:kinetic(...))"},
        // The dimension reads the same member and says whether its chunk is resident.
        {"D:kinetic({2, 131, 2}).capacity, D:kinetic({2, 131, 2}).loaded, D:kinetic({2, 140, 2})", "2000\ttrue\tnil"},
        {"select(2, pcall(D.kinetic, D, 'here'))", "kinetic: needs a {x,y,z} position"},
        {"pcall(K.kineticSource, K, 'fast', 1)", "false\tbad argument #2 to '?' (number expected, got string)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lua(c.expr), c.want) << c.expr;
    // A member turning at 1 rad/s, shown in revolutions per minute.
    EXPECT_EQ(lua_until("K:kinetic().rpm == 9.549296585513721, K:kinetic().omega, K:kinetic().state, "
                        "S:kinetic().omega",
                        "true\t1\trunning\t1"),
              "true\t1\trunning\t1");
    // 60 rpm goes in as 2 pi rad/s.
    EXPECT_EQ(lua("K:kineticSource(60, 100), math.abs(K:kinetic().source_rpm - 60) < 1e-4"), "true\ttrue");
    // The speed follows on a later tick, hence the poll. 60 rpm is one turn a second, about 6.2832
    // rad/s, compared with a tolerance because the values went through a conversion.
    EXPECT_EQ(lua_until("math.abs(K:kinetic().omega - 2 * math.pi) < 1e-5", "true"), "true");
}

TEST_F(BlockViewsLua, PipeReadingsAndTheirCommands)
{
    // The three stand two cells apart on purpose: without contact each forms a network of its own,
    // and the pipe's member count stays 1.
    put("{6, 130, 2}", "test:pipe");
    put("{8, 130, 2}", "test:valve");
    put("{10, 130, 2}", "test:pump");
    ASSERT_TRUE(server->console_line("P = D:getBlock({6, 130, 2}) V = D:getBlock({8, 130, 2}) "
                                     "U = D:getBlock({10, 130, 2}) A = D:getBlock({6, 140, 2})"));
    // The readings appear with the members; the network's count follows on a pipe pass.
    EXPECT_EQ(lua_until("P:pipe() ~= nil and V:pipe() ~= nil and U:pipe() ~= nil and P:pipe().members == 1",
                        "true"),
              "true");
    // A missing or unsuitable member answers nil or false, as when the pipe is told to open or to
    // drive; a wrong argument type raises. The argument is number 2 in that message because the
    // block object itself is the first. The valve starts closed and stays open after its row, so
    // the order matters.
    struct {
        const char *expr, *want;
    } cases[] = {
        {"P:pipe().members, P:pipe().valve, P:pipe().drive, P:pipe().liquid, type(P:pipe().gases)",
         "1\tfalse\tnil\tnil\ttable"},
        {"A:pipe(), A:pipeDrive(1), A:pipeOpen(true)", "nil\tfalse\tfalse"},
        {"V:pipe().valve, V:pipe().open", "true\tfalse"},
        {"V:pipeOpen(true), V:pipe().open", "true\ttrue"},
        {"select(2, pcall(V.pipeOpen, V, 1))", "bad argument #2 to '?' (boolean expected, got number)"},
        {"P:pipeOpen(true), P:pipeDrive(5)", "false\tfalse"},
        {"U:pipeDrive(250), U:pipe().drive.q, type(U:pipe().drive.dp), type(U:pipe().drive.rate)",
         "true\t250\tnumber\tnumber"},
        {"D:pipe({8, 130, 2}).valve, D:pipe({8, 130, 2}).loaded, D:pipe({6, 140, 2})", "true\ttrue\tnil"},
        {"select(2, pcall(D.pipe, D, 'here'))", "pipe: needs a {x,y,z} position"},
        // The dimension's live knobs: the same table an entity script gets.
        {"type(D:physics().gravity), (function() local n = 0 for _ in pairs(D:physics()) do n = n + 1 end "
         "return n end)()",
         "number\t23"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lua(c.expr), c.want) << c.expr;
}

TEST_F(BlockViewsLua, MatterProbesAnswerOrRefuse)
{
    // A loose stone resting on one held in place.
    put("{14, 130, 2}", "base:stone");
    // Laid without the frozen mark, unlike the blocks set by put, because this stone is the one
    // whose support is asked about. The held stone below it is already in place, so it has
    // something to rest on.
    EXPECT_EQ(lua("D:setBlock({14, 131, 2}, 'base:stone')"), "true");
    EXPECT_EQ(lua_until("D:getBlock({14, 131, 2}).id", "base:stone"), "base:stone");
    put("{16, 131, 2}", "test:wall");
    ASSERT_TRUE(server->console_line("S = D:getBlock({14, 131, 2}) A = D:getBlock({14, 140, 2}) "
                                     "W = D:getBlock({16, 131, 2})"));
    // The wall's rating is the strength given in its asset, and its pressure difference must equal
    // inside minus outside. Plain stone gives no wall reading at all. breathe draws a line between
    // amounts it declines, 0 and below, which give false, and a products argument that is no whole
    // number, which raises.
    struct {
        const char *expr, *want;
    } cases[] = {
        {"A:wallLoad(), A:flow(), A:supported(), A:supportReach()", "nil\tnil\tnil\t0"},
        {"S:supportReach(), S:supported()", "6\ttrue"},
        {"W:wallLoad().thickness, W:wallLoad().rating, math.abs(W:wallLoad().dp) < 1000, "
         "W:wallLoad().inside - W:wallLoad().outside == W:wallLoad().dp",
         "1\t10000000\ttrue\ttrue"},
        {"type(W:wallLoad().load), S:wallLoad()", "number\tnil"},
        {"(function() local ok, share = A:air() return ok, share > 0 and share <= 1 end)()", "true\ttrue"},
        {"A:breathe(0), A:breathe(-3)", "false\tfalse"},
        {"pcall(A.breathe, A, 1, 1.5)", "false\tbreathe: products is a whole number of layers"},
        {"type(A:breathe(0.5))", "number"},
        {"A:body(), A:bulkLevel(), type(A:randomTick()), type(A:bulkTransition())", "nil\tfalse\tboolean\tboolean"},
        {"pcall(A.body, {pos = 5})", "false\tbody: block has no position (call it as block:body(...))"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lua(c.expr), c.want) << c.expr;
}

TEST_F(BlockViewsLua, LiquidBodyInACupIsReported)
{
    // A held floor and four walls around one cell of water.
    for (const char *cell : {"{30, 130, 2}", "{29, 131, 2}", "{31, 131, 2}", "{30, 131, 1}", "{30, 131, 3}"})
        put(cell, "test:wall");
    // The water is set last, when the floor and the four sides have landed, so that it cannot run
    // off. The cup is open at the top and the body still counts as closed: one cell, with lowest
    // and highest y both 131.
    EXPECT_EQ(lua("D:setBlock({30, 131, 2}, 'base:water')"), "true");
    EXPECT_EQ(lua_until("D:getBlock({30, 131, 2}).id", "base:water"), "base:water");
    EXPECT_EQ(lua("(function() local b = D:getBlock({30, 131, 2}):body() return b.block, b.phase, b.cells, b.min_y, "
                  "b.max_y, b.frontier_open end)()"),
              "base:water\tliquid\t1\t131\t131\tfalse");
    EXPECT_EQ(lua("D:getBlock({30, 131, 2}):supported(), D:getBlock({30, 131, 2}):flow()"), "nil\tnil");
}

TEST_F(BlockViewsLua, EntityViewsReachTheScriptedEntityAndRefuseInsideItsTick)
{
    put("{18, 130, 2}", "test:probe");
    ASSERT_TRUE(server->console_line("T = D:getBlock({18, 130, 2}) A = D:getBlock({18, 140, 2})"));
    // A count above 1 means the probe's tick has already run to its end at least once, so the
    // results it stores in its state, such as err and refused, are there to be read.
    EXPECT_EQ(lua_until("(T:entity() or {}).n ~= nil and T:entity().n > 1", "true"), "true");
    // The first rows read what the probe recorded during its own tick: 13 is the length of the
    // method list it tries, so each of those was refused with the expected message, and 23 is the
    // number of physics entries that D:physics() shows in the pipe test. The later rows call the
    // same kind of methods from the console, where they work. They run in order, since used, last
    // and v are read back after the calls that set them.
    struct {
        const char *expr, *want;
    } cases[] = {
        {"T:entity().err", "block:setEntity is not available inside a block entity tick"},
        {"T:entity().body_err", "block:body is not available inside a block entity tick"},
        {"T:entity().refused, T:entity().physics_keys", "13\t23"},
        {"T:entity().live, T:entity().kinetic, math.abs(T:entity().gravity - 9.81) < 1e-5", "true\ttrue\ttrue"},
        {"select('#', A:entity()), A:entity(), A:multiblock()", "0\tnil\tnil"},
        {"T:setEntity({mark = 'kept'}), T:entity().mark", "true\tkept"},
        {"A:setEntity({}), pcall(T.setEntity, T, 5) == false", "false\ttrue"},
        {"T:entityTooltip()[1]:sub(1, 6), A:entityTooltip()", "probe \tnil"},
        {"T:useEntity('base:flint', 3)", "1\ttrue\tnil"},
        {"T:entity().used, A:useEntity('base:flint')", "base:flint\t0\tfalse\tnil"},
        {"T:entityAction('')", "false\tnil"},
        {"T:entityAction('mark', {v = 7})", "true\tnil"},
        {"T:entity().last, T:entity().v", "mark\t7"},
        {"(function() local ok, r = T:entityAction('give') return ok, r.item, r.count end)()",
         "true\tbase:flint\t2"},
        {"select('#', T:touch(true)), A:formMultiblock()",
         "0\tfalse\tthe cell carries no block entity (not a master block)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lua(c.expr), c.want) << c.expr;
}

TEST_F(BlockViewsLua, MultiblockShowsItsCellsOnlyAtTheMaster)
{
    // The planks go in before the chest, and each put waits for its landing, so the pattern's
    // three cells are complete when the chest is asked to form it. They lie along +x from the
    // master, as in the row "MPP".
    put("{23, 130, 2}", "base:planks/base.oak");
    put("{24, 130, 2}", "base:planks/base.oak");
    put("{22, 130, 2}", "base:chest");
    ASSERT_TRUE(server->console_line("M = D:getBlock({22, 130, 2}) E = D:getBlock({24, 130, 2})"));
    // Polled, so forming is tried again until it succeeds. The refusals in between are harmless to
    // the test, as only the final true is compared.
    EXPECT_EQ(lua_until("M:formMultiblock()", "true"), "true");
    // cells lists the two planks without the master, as offsets from it: the first is one step
    // away, so |x| + |z| is 1 and y is 0. A plank knows where its master is but has no cell list.
    // The last row offers five flints, which the chest takes in full, and an unknown item, of
    // which it takes 0.
    struct {
        const char *expr, *want;
    } cases[] = {
        {"M:multiblock().pattern, M:multiblock().is_master, #M:multiblock().cells", "test:multiblocks/bench\ttrue\t2"},
        {"(function() local m = M:multiblock() local c = m.cells[1] return m.master.x, c.y, c.kind, "
         "math.abs(c.x) + math.abs(c.z) end)()",
         "22\t0\tblock\t1"},
        {"E:multiblock().is_master, E:multiblock().cells, E:multiblock().master.x, E:multiblock().master.y",
         "false\tnil\t22\t130"},
        {"M:entity().type, M:offerEntity('base:flint', 5), M:offerEntity('base:no_item')", "base:container\t5\t0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lua(c.expr), c.want) << c.expr;
}

} // namespace
