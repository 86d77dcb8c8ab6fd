// Numbers a script hands the real server's Lua for a place, a time or a force:
// NaN, the infinities and values past their bounds raise a clear error and
// change nothing; region walks are bounded; reads past the world's position
// limit answer as outside the world and make no chunk resident. A test client
// is joined so that a player can be teleported and pushed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/net_test_client.h"
#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"

namespace {

// One server and one joined client serve the whole suite, so what a case leaves behind, such as
// Lua globals or a forced wind, is still there for the next one. A case that needs the globals
// assigns them again, which also lets it run alone under a filter.
class LuaNumbers : public testing::Test {
protected:
    // The order matters: the client connects to the port of the started server, and joins over
    // that connection. A failed assertion leaves this function at once, so the client may still be
    // null at teardown.
    static void SetUpTestSuite()
    {
        dir = new temp_dir_t();
        server = new net_test_server_t();
        server->console = true;
        ASSERT_TRUE(server->start(*dir, {"--world.seed=7"}));
        client = new net_test_client_t();
        uint8_t uuid[16];
        net_test_uuid(11, uuid);
        ASSERT_TRUE(client->connect(server->port));
        ASSERT_TRUE(client->join("alice", uuid));
    }
    // The client goes first, while the server it talks to is still up, and the directory last,
    // since the server was started on it. A null client is fine for delete; stop is a member call
    // and needs the check.
    static void TearDownTestSuite()
    {
        delete client;
        if (server)
            server->stop();
        delete server;
        delete dir;
        client = nullptr, server = nullptr, dir = nullptr;
    }
    // What the console printed for the expression.
    static std::string lua(const std::string &expr)
    {
        // Each question gets its own number, because the answer is looked up in the whole output
        // so far. The same expression asked twice must not find its first answer again.
        const std::string tag = "@" + std::to_string(++asked);
        EXPECT_TRUE(server->console_line("print('" + tag + "', " + expr + ")"));
        // print puts a tab between its arguments, so the tag and a tab mark the answer. The tab
        // also keeps @1 from matching inside @12, and passes over source text quoted in an error,
        // where a quote mark follows the tag.
        const std::string needle = tag + "\t";
        // Lua names a chunk made from a string by its source text. An expression that does not
        // compile, or raises outside a pcall, prints no answer, but its error line quotes the
        // start of the chunk, and this is what that quotation begins with.
        const std::string failed = "\"return print('" + tag + "',";
        // 3000 rounds of 10 ms give the server at least 30 seconds to answer.
        for (int i = 0; i < 3000; i++) {
            const std::string out = server->output();
            const size_t at = out.find(needle);
            if (at != std::string::npos) {
                const size_t end = out.find('\n', at);
                // The output is read while it is still being written. Without its newline the line
                // may be half an answer, so it is left for the next round.
                if (end != std::string::npos)
                    return out.substr(at + needle.size(), end - at - needle.size());
            }
            const size_t error = out.find(failed);
            if (error != std::string::npos) {
                // Goes back to the start of the line so that the whole error line is returned;
                // npos means that it is the first line of the output.
                const size_t start = out.rfind('\n', error);
                const size_t end = out.find('\n', error);
                if (end != std::string::npos)
                    return "<error> " + out.substr(start == std::string::npos ? 0 : start + 1,
                                                   end - (start == std::string::npos ? 0 : start + 1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A timeout is returned as text and not raised here, so that the caller's comparison fails
        // and shows which expression got no answer.
        return "<no answer to " + expr + ">";
    }
    static temp_dir_t *dir;
    static net_test_server_t *server;
    static net_test_client_t *client;
    // Counts on across the cases and is not reset, since they all search the same server's output.
    static int asked;
};

temp_dir_t *LuaNumbers::dir = nullptr;
net_test_server_t *LuaNumbers::server = nullptr;
net_test_client_t *LuaNumbers::client = nullptr;
int LuaNumbers::asked = 0;

// The calls run under pcall, so a refusal comes back as false, a tab and the message. Methods are
// written P.teleport with P as the first argument because pcall takes a function and its arguments
// apart; P:teleport(...) would run, and raise, before pcall was entered.
TEST_F(LuaNumbers, NonFiniteAndOutOfRangeNumbersRaiseAndChangeNothing)
{
    // Globals on purpose: each console line is a chunk of its own, and a local would be gone by
    // the next one.
    ASSERT_TRUE(server->console_line("D = Worlds.current():dim() W = Worlds.current() P = Players.get('alice')"));
    ASSERT_TRUE(server->console_line("B = D:getBlock({0, 100, 0})"));
    // Checked before the table of cases: with P or B nil the rows that use them would fail on
    // indexing nil and not on the number under test.
    ASSERT_EQ(lua("type(P), type(B)"), "table\ttable");
    // This is 2^53, up to which a double holds every whole number exactly. It is kept as text
    // because it is joined into the expected messages digit by digit.
    const std::string tick_max = "9007199254740992";
    // The finite values are picked against their bounds. -1048577 is one past the limit of
    // 1048576. 1e39 is a fine double but greater than the largest float, 3.4028234663852886e+38. A
    // day of 1e15 is below 2^53 and passes the check on the day itself; only the tick worked out
    // from it is too large, hence the different message.
    struct {
        // In Lua 0/0 gives NaN and 1/0 infinity, with no error from the division. NaN is tried as
        // well as the infinities because it compares false with everything, so a check of the form
        // x < low or x > high would let it through.
        const char *expr;
        // A std::string, unlike expr, because some messages are put together with tick_max at run
        // time.
        std::string want;
    } cases[] = {
        // Places.
        {"pcall(P.teleport, P, {0/0, 100, 0})", "false\tteleport: position x must be a finite number (got nan)"},
        {"pcall(P.teleport, P, {0, 1/0, 0})", "false\tteleport: position y must be a finite number (got inf)"},
        {"pcall(P.teleport, P, {1e300, 100, 0})", "false\tteleport: position x must lie within +-1048576 (got 1e+300)"},
        {"pcall(P.teleport, P, {0, 100, -1048577})",
         "false\tteleport: position z must lie within +-1048576 (got -1048577)"},
        {"pcall(Climate.at, {x = 0/0, z = 0})", "false\tat: position x must be a finite number (got nan)"},
        {"pcall(Climate.at, {x = 0, z = -1/0})", "false\tat: position z must be a finite number (got -inf)"},
        {"pcall(Climate.at, {x = 0, z = 1e300})", "false\tat: position z must lie within +-2147483648 (got 1e+300)"},
        {"pcall(Climate.ambient, {0, 0/0, 0})", "false\tambient: position y must be a finite number (got nan)"},
        {"pcall(Climate.forecast, {x = 1/0, z = 0})", "false\tforecast: position x must be a finite number (got inf)"},
        {"pcall(Weather.at, {x = 0/0, z = 0})", "false\tat: position x must be a finite number (got nan)"},
        {"pcall(Weather.strike, {0, 0/0, 0})", "false\tstrike: position y must be a finite number (got nan)"},
        {"pcall(D.surface, D, {x = 0/0, z = 0})", "false\tsurface: position x must be a finite number (got nan)"},
        {"pcall(D.surface, D, {x = 0, y = 0/0, z = 0})", "false\tsurface: position y must be a finite number (got nan)"},
        {"pcall(D.locate, D, 'climate', 'base:climates/desert', {x = 0/0, z = 0})",
         "false\tlocate: position x must be a finite number (got nan)"},
        {"pcall(D.playSound, D, {0/0, 100, 0}, 'base:x')",
         "false\tplaySound: position x must be a finite number (got nan)"},
        {"pcall(D.placementPlan, D, {block = 'base:stone', at = {0, 100, 0}, look = {x = 0/0, y = -1, z = 0}})",
         "false\tplacementPlan: look.x must be a finite number (got nan)"},
        // Times.
        {"pcall(D.toDate, D, -5)", "false\ttoDate: tick must be >= 0"},
        {"pcall(D.toDate, D, 0/0)", "false\ttoDate: tick must be a finite number (got nan)"},
        {"pcall(D.toDate, D, 2^63)", "false\ttoDate: tick must be <= " + tick_max + " (got 9.223372036854776e+18)"},
        {"pcall(D.toTick, D, {day = 1e300})", "false\ttoTick: day must be <= " + tick_max + " (got 1e+300)"},
        {"pcall(D.toTick, D, {day = 0/0})", "false\ttoTick: day must be a finite number (got nan)"},
        {"pcall(D.toTick, D, {day = 1e15})", "false\ttoTick: the date lies past tick " + tick_max},
        {"pcall(W.setTime, W, 1/0)", "false\tsetTime: tick must be a finite number (got inf)"},
        {"pcall(W.setTime, W, 0/0)", "false\tsetTime: tick must be a finite number (got nan)"},
        {"pcall(W.setTime, W, 1e300)", "false\tsetTime: tick must be <= " + tick_max + " (got 1e+300)"},
        {"pcall(Weather.force, {x = 0, z = 0}, 'clear', 1/0)",
         "false\tforce: duration must be a finite number (got inf)"},
        // Forces and steering values.
        {"pcall(Weather.forceWind, 1/0, 1/0)", "false\tforceWind: speed must be a finite number (got inf)"},
        {"pcall(Weather.forceWind, 0/0)", "false\tforceWind: speed must be a finite number (got nan)"},
        {"pcall(Weather.forceWind, 5, 0/0)", "false\tforceWind: direction must be a finite number (got nan)"},
        {"pcall(Weather.forceWind, 1e39)",
         "false\tforceWind: speed must be <= 3.4028234663852886e+38 (got 1e+39)"},
        {"pcall(Weather.setVapour, {x = 0, z = 0}, 0/0)", "false\tsetVapour: kg must be a finite number (got nan)"},
        {"pcall(Weather.strike, {0, 100, 0}, 0/0)", "false\tstrike: r must be a finite number (got nan)"},
        {"pcall(Climate.setPollution, 0/0)", "false\tsetPollution: value must be a finite number (got nan)"},
        {"pcall(Climate.setGreenhouse, 1/0)", "false\tsetGreenhouse: value must be a finite number (got inf)"},
        {"pcall(P.applyImpulse, P, {y = 0/0})", "false\tapplyImpulse: y must be a finite number (got nan)"},
        {"pcall(D.applyForce, D, 1, {x = 1/0})", "false\tapplyForce: x must be a finite number (got inf)"},
        {"pcall(D.applyImpulse, D, 1, {z = 0/0})", "false\tapplyImpulse: z must be a finite number (got nan)"},
        {"pcall(D.explode, D, {0, 100, 0}, 1/0)", "false\texplode: joules must be a finite number (got inf)"},
        {"pcall(D.playSound, D, {0, 100, 0}, 'base:x', {volume = 0/0})",
         "false\tplaySound: volume must be a finite number (got nan)"},
        {"pcall(B.addHeat, B, 0/0)", "false\taddHeat: joules must be a finite number (got nan)"},
        {"pcall(B.kineticSource, B, 0/0, 1)", "false\tkineticSource: rpm must be a finite number (got nan)"},
        {"pcall(B.kineticLoad, B, 1/0)", "false\tkineticLoad: torque must be a finite number (got inf)"},
    };
    // The expression is added to the failure text, since the message alone does not tell which row
    // it came from: several rows expect the same one.
    for (const auto &c : cases)
        EXPECT_EQ(lua(c.expr), c.want) << c.expr;

    // Nothing took: the player stands where it stood, the clock and the wind
    // are as they were, and the texts kept for negative values stand.
    EXPECT_EQ(lua("(function() local p = Players.get('alice').pos return p.x == p.x and p.y == p.y and p.z == p.z "
                  "and math.abs(p.x) < 1e6 end)()"),
              "true");
    // NaN is the one value unequal to itself, so comparing the pollution with itself shows that no
    // NaN was stored. The time check fails for NaN too, and a wind speed taken from a refused call
    // would show as pinned.
    EXPECT_EQ(lua("W:time() < 2^53, Weather.wind({x = 0, z = 0}).speed_pinned, "
                  "Climate.pollution().value == Climate.pollution().value"),
              "true\tfalse\ttrue");
    EXPECT_EQ(lua("pcall(W.setTime, W, -1)"), "false\tsetTime: tick must be >= 0");
    EXPECT_EQ(lua("pcall(D.toTick, D, {day = -1})"), "false\ttoTick: day must be >= 0");
    EXPECT_EQ(lua("pcall(Weather.forceWind, -1)"), "false\tforceWind: speed must be >= 0");
    // And good values still work.
    EXPECT_EQ(lua("Climate.at({x = 100, z = -100}).cell_x, D:toDate(-0.5).day, "
                  "D:toTick({day = 3, time_of_day = 0}) == 3 * D:toDate(0).day_length"),
              "1\t0\ttrue");
    // The arguments run from left to right: pin the wind, read the pin, then let the wind go with
    // an empty call. Without that last call the pin would stay on the shared server for the cases
    // that follow.
    EXPECT_EQ(lua("Weather.forceWind(3, 1), Weather.wind({x = 0, z = 0}).speed_pinned, Weather.forceWind()"),
              "true\ttrue\ttrue");
}

// The bound is on lattice cells and not on blocks, so each case works out its cells from the
// corners. Here floor(2e7 / 384) is 52083, and 52084 squared is 2712743056, which is past the
// signed 32-bit range and must still be reported in full.
TEST_F(LuaNumbers, RiverStatsRefusesARegionPastItsBound)
{
    // (floor(2e7 / 384) + 1)^2 lattice cells of the base generator's rivers.
    EXPECT_EQ(lua("pcall(Climate.riverStats, {x = 0, z = 0}, {x = 2e7, z = 2e7})"),
              "false\triverStats: region too large (2712743056 lattice cells, max 16384)");
    // Just past the bound: 128 + 1 cells along x times 127 + 1 along z is 129 * 128 = 16512, one
    // row of 128 too many.
    EXPECT_EQ(lua("pcall(Climate.riverStats, {x = 0, z = 0}, {x = 384 * 128, z = 384 * 127})"),
              "false\triverStats: region too large (16512 lattice cells, max 16384)");
    // Negative corners round down, not toward zero: -10 falls in cell -1 and 3000 in cell 7, so
    // each side has 9 cells and the region 81. Rounding toward zero would give 64.
    EXPECT_EQ(lua("Climate.riverStats({x = -10, z = -10}, {x = 3000, z = 3000}).cells"), "81");
    // Exactly at the bound: 128 * 128 = 16384 is still accepted.
    EXPECT_EQ(lua("Climate.riverStats({x = 0, z = 0}, {x = 384 * 127, z = 384 * 127}).cells"), "16384");
}

TEST_F(LuaNumbers, ReadsPastThePositionLimitLoadNothing)
{
    ASSERT_TRUE(server->console_line("D = Worlds.current():dim() W = Worlds.current()"));
    // Cells run from -1048576 to 1048575, so 1048576 is the first one outside. Single reads answer
    // nil there and the region read an empty list; none of them raises, unlike the teleport to a
    // place past the limit.
    EXPECT_EQ(lua("D:getBlock({1048576, 100, 0}) == nil, D:surface({x = 1048576, z = 0}) == nil, "
                  "#D:getBlocks({1048576, 100, 0}, {1048577, 100, 0})"),
              "true\ttrue\t0");
    // The first cell outside on the negative side is -1048577, one further from zero than on the
    // positive side. The second read checks that the height is bounded as well.
    EXPECT_EQ(lua("D:getBlock({0, 100, -1048577}) == nil, D:getBlock({0, 1048600, 0}) == nil"), "true\ttrue");
    // An object pointed past the limit finds no chunk there to heat, which
    // would wake cells that the physics then refuses every pass.
    EXPECT_EQ(lua("(function() local b = D:getBlock({0, 100, 0}) b.pos = {x = 1048576, y = 100, z = 0, dim = D.id} "
                  "return b:addHeat(1e6) end)()"),
              "0");
    // The last cells inside still read.
    EXPECT_EQ(lua("D:getBlock({1048575, 100, 0}) ~= nil, D:getBlock({-1048576, 100, 0}) ~= nil"), "true\ttrue");
    // Let the simulation run over whatever is resident: a chunk past the limit
    // with awake cells is refused by the physics at once, and its line logged.
    const std::string start = lua("W:time()");
    std::string now;
    // Waits for 60 ticks to pass, asking up to 300 times. The start time is put into the
    // expression as text so that the server does the subtraction; had the first question gone
    // unanswered, the expression would not compile and now would not become "true".
    for (int i = 0; i < 300; i++) {
        now = lua("W:time() - " + start + " >= 60");
        if (now == "true")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The search of the log means something only if the ticks have run; before that the line would
    // be absent in either case.
    ASSERT_EQ(now, "true");
    EXPECT_EQ(server->log().find("Physics refused chunk"), std::string::npos) << server->log();
}

// A block entity's context refuses the same numbers inside its tick on the
// server's simulation thread.
TEST(LuaNumbersEntity, EntityCtxForcesRefuseNonFiniteNumbers)
{
    temp_dir_t dir;
    const std::filesystem::path assets = std::filesystem::path(dir.path()) / "assets";
    // The base assets are copied into the test's own directory, so that a block and a script can
    // be added beside them without touching the source tree.
    std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), assets,
                          std::filesystem::copy_options::recursive);
    // s.done is set before the checks run, so they run in one tick and the next one returns early.
    // Each check has its own pcall, so a refusal does not end the tick and all four messages are
    // printed.
    dir.write("assets/test/scripts/entities/pusher.lua",
              "BlockEntities.register('test:pusher', {create = function() return {} end,\n"
              "  tick = function(s, ctx)\n"
              "    if s.done then return false end s.done = true\n"
              "    local checks = {\n"
              "      function() return ctx:applyForce(1, 0/0, 0, 0) end,\n"
              "      function() return ctx:applyImpulse(1, 0, 1/0, 0) end,\n"
              "      function() return ctx:surfaceVelocity(0, 0/0) end,\n"
              "      function() return ctx:moveItem(0, 0, 0, 1, 0/0) end,\n"
              "    }\n"
              "    for i, f in ipairs(checks) do local ok, e = pcall(f) print('pusher', i, tostring(e)) end\n"
              "    return true end})\n");
    // The block and the script meet in the type name: placing test:pusher makes an entity of the
    // type that the script registers.
    dir.write("assets/test/blocks/pusher.json",
              "{\"kind\": \"modeled\", \"model\": \"base:models/blocks/chest\", \"texture\": \"base:blocks/chest\","
              " \"material\": \"base:oak\", \"block_entity\": {\"type\": \"test:pusher\"},"
              " \"properties\": {\"density\": {\"solid\": 400}, \"hardness\": 2}}");
    net_test_server_t server;
    server.console = true;
    ASSERT_TRUE(server.start(dir, {"--assets-dir=" + assets.string(), "--world.seed=7"}));
    // Waiting here separates a script that did not load from checks that gave the wrong text,
    // which would otherwise both show as missing lines below.
    ASSERT_TRUE(server.wait_log("Registered Lua block entity type 'test:pusher' (ticking)")) << server.log();
    ASSERT_TRUE(server.console_line("Worlds.current():dim():setBlock({3, 200, 3}, 'test:pusher')"));
    // The number is the index of the check in the script, and the name after it is that of the bad
    // argument. For example surfaceVelocity(0, 0/0) complains of vz, its second argument.
    const char *const wants[] = {
        "pusher\t1\tctx:applyForce: x must be a finite number (got nan)",
        "pusher\t2\tctx:applyImpulse: y must be a finite number (got inf)",
        "pusher\t3\tctx:surfaceVelocity: vz must be a finite number (got nan)",
        "pusher\t4\tctx:moveItem: ox must be a finite number (got nan)",
    };
    // The lines come from the simulation and not from the console command: the cell has to be set
    // and its entity ticked first, so the wait is given a long limit.
    for (const char *want : wants)
        EXPECT_TRUE(server.wait_log(want, 20000)) << want << "\n" << server.log();
    server.stop();
}

} // namespace
