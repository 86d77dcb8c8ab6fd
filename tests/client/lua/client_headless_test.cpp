// The client's Lua tables end to end: the real maplorn run headless with an
// --exec script, on its own and in a single-play game on the real server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_process.h"
#include "tests/support/test_support.h"

namespace {

// Each test here follows the same course: start() with a script, wait_for_out() for the line the
// script prints last, finish(), then checks on the exit code and on the collected output. The
// output is compared only after the client has ended, so a script reports everything through print
// and has to reach its own quit.
struct client_run_t : client_process_t {
    bool start(const temp_dir_t &dir, const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {"--headless"};
        args.insert(args.end(), extra.begin(), extra.end());
        return client_process_t::start(dir, args);
    }
    // Polls instead of blocking: the output is drained first, so done() judges what the client has
    // printed up to now, then comes a 20 ms pause. The deadline is checked between rounds only, so
    // a slow done() can overrun it. A timeout returns false without failing the test, which is why
    // callers wrap the call in ASSERT_TRUE.
    bool wait_until(const std::function<bool()> &done, int timeout_ms = 120000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            drain();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // A sanitized single-play start on a loaded machine can take minutes.
    bool wait_for_out(const std::string &needle)
    {
        // The search covers everything collected so far, so a line printed before this call counts
        // too. The limit of 660000 ms is eleven minutes, well above the 200 seconds that the
        // polling loops of the states script share, so that script gives up and prints its results
        // before this wait does.
        return wait_until([&] { return out.find(needle) != std::string::npos; }, 660000);
    }
};

// Each case prints "@<tab>name<tab>results..." from the script.
struct lua_case_t {
    // Pasted between single quotes in the script and searched for again in the output, so it must
    // hold no quote and should be unique within a list.
    const char *name;
    // Placed behind a "return", so statements need a function that is called on the spot, as in
    // odd_destroy. A case that raises an error prints its message instead of results.
    const char *code;     // an expression list
    // Written the way Lua's print shows values: a tab between results, nil as "nil", an empty
    // string as nothing. "DISCONNECTED\t\t0" is thus three results with an empty one in the
    // middle.
    const char *expected; // the printed results
};

// Turns the cases into one script that runs them in list order inside the same client, so a case
// may build on what earlier ones left behind. The text in before is placed after say() is defined
// and ahead of the first case.
std::string script_of(const std::vector<lua_case_t> &cases, const std::string &before = "")
{
    std::string text = "local function say(name, ...) print('@', name, ...) end\n" + before;
    // For {"server", "isServer()", "false"} this gives say('server', select(2, pcall(function()
    // return isServer() end))). The pcall keeps a raising case from ending the script, and
    // select(2, ...) drops its status flag, so what gets printed is either the results or the
    // error message.
    for (const lua_case_t &c : cases)
        text += std::string("say('") + c.name + "', select(2, pcall(function() return " + c.code + " end)))\n";
    // The done line is what the tests wait for, so it has to come after the last case. quit(0)
    // then ends the client, which finish() relies on, and supplies the exit code the test
    // compares.
    text += "say('done')\nquit(0)\n";
    return text;
}

// Looks for each case's whole line, wherever it stands in the output. The tab after the name keeps
// "plugins" from matching "plugins_gap", and the closing newline keeps an expected "1" from
// matching "15" or a line with further results. EXPECT lets one run report all the mismatches.
void expect_cases(const std::string &out, const std::vector<lua_case_t> &cases)
{
    for (const lua_case_t &c : cases) {
        const std::string line = std::string("@\t") + c.name + "\t" + c.expected + "\n";
        EXPECT_NE(out.find(line), std::string::npos) << "case " << c.name << ": want " << c.expected << "\n" << out;
    }
}

TEST(ClientLuaHeadless, StoredServersAndLocalWorldsWithoutAGame)
{
    temp_dir_t tmp;
    // Not an array: listed as empty and rewritten as [] by a destroy.
    tmp.write("config.json", "{\"servers\": {\"name\": \"odd\"}}");
    // These two need the malformed "servers" value. odd_destroy takes a valid row first, puts the
    // object back underneath it and then destroys the row: the call finds nothing to remove and
    // returns false, yet the setting ends as [].
    const std::vector<lua_case_t> first = {
        {"odd_list", "#Servers.list(), Servers.get('odd')", "0\tnil"},
        {"odd_destroy", R"((function() Servers.create('x', 'h:1') local row = Servers.get('x')
            Config.set('servers', '{"name": "odd"}') return row:destroy(), Config.get('servers') end)())",
         "false\t[]"},
    };
    // Order matters, as the cases share stored state. "twice" adds three rows, two of them named
    // twin; get returns the first, and one destroy removes both, so the count goes from 3 to 1 and
    // destroy_none then finds no twin. The second "My World" gets the folder my_world_2, which
    // rename and delete use later. Limits are probed from just outside: ports 0 and 65536, a seed
    // one above the largest signed 64-bit number, and 70 plugin names of which 64 are kept. A nil
    // in the plugin list ends it, leaving 1.
    std::vector<lua_case_t> cases = {
        {"state", "Client.state(), Client.isConnected(), Client.dimension()", "DISCONNECTED\tfalse\tnil"},
        {"gases", "select('#', Client.gasesAt{0, 0, 0}), next((Client.gasesAt{0, 0, 0})), "
                  "select(2, Client.gasesAt{0, 0, 0})",
         "2\tnil\tfalse"},
        {"disconnect", "Client.disconnect()", "disconnect: not in a game"},
        {"drop", "Client.drop('base:left_hand', -1)", "bad argument #2 to '?' (count must be >= 0)"},
        {"trim", "Client.memoryTrim().supported, type(Client.memoryTrim().after)", "true\tnumber"},
        {"memory", "Client.memory().rss > 0, Client.memory().chunks, Client.memory().renderer", "true\tnil\tnil"},
        {"stats", "Client.stats().state, Client.stats().host, Client.stats().port", "DISCONNECTED\t\t0"},
        {"inventory", "next(Client.inventory())", "nil"},
        {"gpu", "Client.gpuStats(), Client.gpu()", "nil\tnil"},
        {"server", "isServer()", "false"},
        {"launch_empty", "Client.launch('')", "false"},
        {"connect_bad", "Client.connect('host:0'), Client.connect('host:65536'), Client.connect('host:'), "
                        "Client.connect(':5')",
         "false\tfalse\tfalse\tfalse"},
        {"twice", "Servers.create('twin', 'a:1', 'secret-one'), Servers.create('twin', 'b:2', ''), "
                  "Servers.create('other', 'c:3')",
         "true\ttrue\ttrue"},
        {"first", "Servers.get('twin').uri, Servers.get('twin').password, Servers.list()[2].password, #Servers.list()",
         "a:1\tsecret-one\tnil\t3"},
        {"destroy", "Servers.get('twin'):destroy(), #Servers.list(), Servers.list()[1].name", "true\t1\tother"},
        {"destroy_none", "({name = 'twin', destroy = Servers.list()[1].destroy}):destroy()", "false"},
        {"world", "LocalWorlds.create('My World', '-1'), LocalWorlds.create('My World')", "my_world\tmy_world_2"},
        {"seed", "LocalWorlds.get('my_world').seed, LocalWorlds.get('my_world').name, LocalWorlds.get('my_world_2').seed",
         "-1\tMy World\tnil"},
        {"seed_range", "LocalWorlds.create('Big', '9223372036854775808')",
         "LocalWorlds.create: seed must be a decimal string (or a number)"},
        {"empty_name", "LocalWorlds.create('')", "nil"},
        {"plugins", "LocalWorlds.setDisabledPlugins('my_world', (function() local t = {} for i = 1, 70 do "
                    "t[i] = 'p' .. i end return t end)()), #LocalWorlds.get('my_world').disabled_plugins, "
                    "LocalWorlds.get('my_world').disabled_plugins[64]",
         "true\t64\tp64"},
        {"plugins_gap", "LocalWorlds.setDisabledPlugins('my_world', {'a', nil, 'c'}), "
                        "#LocalWorlds.get('my_world').disabled_plugins",
         "true\t1"},
        {"plugins_type", "LocalWorlds.setDisabledPlugins('my_world', {'a', 5})",
         "bad argument #2 to '?' (plugin names must be strings)"},
        {"rename", "LocalWorlds.rename('my_world_2', 'Other'), LocalWorlds.get('my_world_2').name", "true\tOther"},
        {"delete", "LocalWorlds.get('my_world_2'):delete(), LocalWorlds.get('my_world_2')", "true\tnil"},
        {"sky", "Sky.map()", "no active world session"},
        {"camera", "Camera.position(), LookAt.target(), Actions.current(), Camera.isLocked()", "nil\tnil\tnil\tfalse"},
    };
    // The malformed-settings cases go first, while the file is still as written above. They also
    // leave an empty array behind, which the count of 3 in "first" depends on.
    cases.insert(cases.begin(), first.begin(), first.end());
    tmp.write("t.lua", script_of(cases));
    client_run_t run;
    // Without --launch or --connect the client joins no game, which the DISCONNECTED, nil and "not
    // in a game" results depend on.
    ASSERT_TRUE(run.start(tmp, {"--exec=" + tmp.file("t.lua")}));
    ASSERT_TRUE(run.wait_for_out("@\tdone")) << run.out << run.log();
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.code, 0);
    expect_cases(run.out, cases);

    // The stored password stays in the settings for the browser, which only
    // the owner can read, and never reaches the log.
    const std::string config = test_read_file(tmp.file("config.json"));
    // "other" is the row that survives the destroy case, so its address must be in the file, while
    // that of the first twin must be gone.
    EXPECT_NE(config.find("\"address\": \"c:3\""), std::string::npos) << config;
    EXPECT_EQ(config.find("\"address\": \"a:1\""), std::string::npos) << config;
    struct stat st {};
    ASSERT_EQ(stat(tmp.file("config.json").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string log = run.log();
    // Only the console's echo of what the script itself ran and printed holds it.
    for (size_t at = log.find("secret-one"); at != std::string::npos; at = log.find("secret-one", at + 1)) {
        // On the first line of the log rfind finds no newline and returns npos; adding 1 wraps
        // that to 0, the start of the text.
        const size_t line_start = log.rfind('\n', at) + 1;
        // If no newline follows, the length is still huge, and substr cuts it at the end of the
        // log.
        const std::string line = log.substr(line_start, log.find('\n', at) - line_start);
        // An echoed script line may stand in the log without the console tag, so it is recognised
        // by its beginning. That ties this check to the case named "twice", the only one whose
        // code spells the password out; renaming the case means changing this too.
        EXPECT_TRUE(line.find("[Console]") != std::string::npos || line.find("say('twice'") == 0) << line;
    }
}

// The real server next to the client, launched by it in single play.
void write_real_server(const temp_dir_t &tmp)
{
    // The name and place matter, as the launcher runs "./server" from its working folder. With
    // exec the server replaces the shell and keeps its process id, so a stop signal reaches the
    // server itself. The quoted "$@" hands the launcher's arguments on unsplit, behind the fixed
    // options.
    tmp.write("server", std::string("#!/bin/sh\nexec ") + MAPLORN_BINARY_DIR + "/server --assets-dir=" +
                            MAPLORN_BASE_ASSETS_DIR + " --server.spawn-pregen-radius=0 --logs-dir=" +
                            tmp.file("server-logs") + " \"$@\"\n");
    // The launcher refuses a file that is not executable.
    chmod(tmp.file("server").c_str(), 0755);
}

// The script samples the state every 2 ms and records changes only, so that short states are
// caught. Its loops share one start time, 200 seconds in total. The building spot is computed from
// the player's position: x = 70 gives floor(70 / 64) * 64 + 8 = 72, x = -1 gives -56, and y is
// taken one step of 64 higher. The offset of 8 keeps the small build inside a single 64-cell
// block, so requesting around one point is enough.
TEST(ClientLuaHeadless, SinglePlayStatesAndTheWorldCopyOfBuiltGround)
{
    temp_dir_t tmp;
    write_real_server(tmp);
    // The states as the script sees them from its first line on, then ground
    // of its own in the air above the player, held against gravity, read
    // back from the world copy.
    const std::string script =
        "local function say(...) print('@', ...) end\n"
        "local seen, last, start = {}, nil, os.time()\n"
        "while os.time() - start < 200 do\n"
        "  local s = Client.state()\n"
        "  if s ~= last then seen[#seen + 1] = s last = s end\n"
        "  if s == 'PLAYING' then break end\n"
        "  wait(0.002)\n"
        "end\n"
        "say('states', table.concat(seen, ','))\n"
        "while os.time() - start < 200 do\n"
        "  local ok, text = __server_rpc('1')\n"
        "  if ok or text ~= 'the server is not accepting commands (not connected?)' then break end\n"
        "  wait(0.05)\n"
        "end\n"
        "local ok, at = __server_rpc(\"local q = Players.list()[1].pos "
        "local x, y, z = math.floor(q.x / 64) * 64 + 8, (math.floor(q.y / 64) + 1) * 64 + 8, math.floor(q.z / 64) * 64 + 8 "
        "local d = Worlds.current():dim() "
        "d:fillBlock({x, y, z}, {x + 3, y, z + 3}, 'base:stone', {frozen = 'gravity'}) "
        "d:setBlock({x, y + 1, z}, 'base:stone', {color = '#f80', frozen = 'gravity'}) "
        "return x .. ',' .. y .. ',' .. z\")\n"
        "say('built', ok)\n"
        "local x, y, z = string.match(at, '\"?(%-?%d+),(%-?%d+),(%-?%d+)')\n"
        "x, y, z = tonumber(x), tonumber(y), tonumber(z)\n"
        "while os.time() - start < 200 do\n"
        "  local c, p = Client.cellAt{x + 3, y, z + 3}, Client.cellAt{x, y + 1, z}\n"
        "  if c and c.id == 'base:stone' and p and p.color then break end\n"
        "  Client.requestChunks({x, y, z}, 0)\n"
        "  wait(0.05)\n"
        "end\n"
        "say('full', Client.cellAt{x + 3, y, z + 3}.fill, Client.cellAt{x + 3, y, z + 3}.phase)\n"
        "say('painted', Client.cellAt{x, y + 1, z}.color)\n"
        "say('empty', Client.cellAt{x + 2, y + 3, z + 2}.fill, Client.cellAt{x + 2, y + 3, z + 2}.color)\n"
        "say('playing', Client.isConnected(), Client.stats().host, Client.dimension() ~= nil)\n"
        "say('done')\n"
        "quit(0)\n";
    tmp.write("t.lua", script);
    client_run_t run;
    // The fixed seed gives each run the same world to start from.
    ASSERT_TRUE(run.start(tmp, {"--launch=solo", "--world.seed=5", "--exec=" + tmp.file("t.lua")}));
    ASSERT_TRUE(run.wait_for_out("@\tdone")) << run.out << run.log();
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.code, 0);
    // A script that starts late on a loaded machine may first look while the
    // launched server is already being joined; the order is what counts.
    EXPECT_TRUE(run.out.find("@\tstates\tLAUNCHING,CONNECTING,PLAYING\n") != std::string::npos ||
                run.out.find("@\tstates\tCONNECTING,PLAYING\n") != std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("@\tbuilt\ttrue\n"), std::string::npos) << run.out;
    // Read at the corner opposite the fill's origin, so the whole box must have arrived; 16 is the
    // fill of a whole cell.
    EXPECT_NE(run.out.find("@\tfull\t16\tsolid\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("@\tpainted\t#f80\n"), std::string::npos) << run.out;
    // Fill 0 with no colour is the answer for air in a chunk the client holds.
    EXPECT_NE(run.out.find("@\tempty\t0\tnil\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("@\tplaying\ttrue\t127.0.0.1\ttrue\n"), std::string::npos) << run.out;
}

// The sending functions acting as the player, checked on the server's side:
// a script in a single-play game builds its floor through the server's
// console, then each call's effect (or its absence) is read back from the
// server's world and the client's copy of it.
TEST(ClientLuaHeadless, SendingFunctionsReachTheServerAsTheyPromise)
{
    temp_dir_t tmp;
    write_real_server(tmp);
    // The calls return before the server has acted, so each one is followed by settle() on its
    // effect. The result of settle() is ignored: after a timeout the script goes on and prints a
    // wrong value, which the list below catches. srv() strips the quotes around a string answer,
    // and its inner parentheses drop gsub's replacement count, so its second result is the call's
    // ok flag.
    const std::string script = R"LUA(
local function say(...) print('@', ...) end
-- Polls the test for up to a minute.
local function settle(test)
  local start = os.time()
  while os.time() - start < 60 do
    if test() then return true end
    wait(0.05)
  end
  return false
end
-- The server's answer to a console expression, as text.
local function srv(code)
  local ok, text = __server_rpc(code)
  return (tostring(text):gsub('^"(.*)"$', '%1')), ok
end
for _ = 1, 4 do settle(function() return Client.state() == 'PLAYING' end) end
settle(function()
  local _, ok = srv('1')
  return ok
end)
local at = (srv("local q = Players.list()[1].pos "
  .. "local x, y, z = math.floor(q.x / 64) * 64 + 8, (math.floor(q.y / 64) + 1) * 64 + 8, math.floor(q.z / 64) * 64 + 8 "
  .. "local d = Worlds.current():dim() "
  .. "d:fillBlock({x, y, z}, {x + 3, y, z + 3}, 'base:stone', {frozen = 'gravity'}) "
  .. "return x .. ',' .. y .. ',' .. z"))
local x, y, z = string.match(at, '(%-?%d+),(%-?%d+),(%-?%d+)')
x, y, z = tonumber(x), tonumber(y), tonumber(z)
local function cell(dx, dy, dz, field)
  return (srv(string.format("return tostring(Worlds.current():dim():getBlock({%d, %d, %d}).%s)", x + dx, y + dy, z + dz, field)))
end
local function hand()
  return (srv("local s = Players.list()[1]:inventory()['base:right_hand'] return s and s.item .. '=' .. s.count or 'empty'"))
end
settle(function()
  local c = Client.cellAt{x + 3, y, z + 3}
  if c and c.id == 'base:stone' then return true end
  Client.requestChunks({x, y, z}, 0)
  return false
end)
Client.setGodMode(true)
settle(function() return Client.isGodMode() end)
say('god', Client.isGodMode())

-- itemUse with its defaults is the god break of the top layer (slot 16) only.
say('use_sent', Client.itemUse{x = x, y = y, z = z})
settle(function() return cell(0, 0, 0, 'fill') ~= '16' end)
settle(function() return Client.cellAt{x, y, z}.fill ~= 16 end)
say('use', cell(0, 0, 0, 'fill'), cell(0, 0, 0, 'id'), Client.cellAt{x, y, z}.fill)

-- placeBlock: a whole block, then one layer, each paid from the hand.
Client.setSlot('base:right_hand', {item = 'base:chest', count = 2})
settle(function() return hand() == 'base:chest=2' end)
say('block_sent', Client.placeBlock{x = x + 1, y = y + 1, z = z, block = 'base:chest'})
settle(function() return cell(1, 1, 0, 'id') == 'base:chest' end)
say('block', cell(1, 1, 0, 'id'))
Client.setSlot('base:right_hand', {item = 'base:stone', count = 8})
settle(function() return hand() == 'base:stone=8' end)
say('held', hand())
say('layer_sent', Client.placeBlock{x = x + 2, y = y + 1, z = z, block = 'base:stone', layer = 3})
settle(function() return cell(2, 1, 0, 'fill') ~= '0' end)
say('layer', cell(2, 1, 0, 'fill'))

-- Refused before anything is sent: a later use lands and the cell stays empty.
say('unknown', select(2, pcall(Client.placeBlock, {x = x + 3, y = y + 1, z = z, block = 'base:nothing_here', layer = 3})))
local before = hand()
say('drop', select(2, pcall(Client.drop, 'base:right_hand', -1)))
Client.itemUse{x = x + 3, y = y, z = z + 3}
settle(function() return cell(3, 0, 3, 'fill') ~= '16' end)
say('after', cell(3, 1, 0, 'fill'), cell(3, 0, 3, 'fill'), hand() == before)

-- The physics readout asked of the server, and the world copy, agree with it.
say('first_ask', Client.blockPhysics{x + 2, y, z + 2})
settle(function() return Client.blockPhysics{x + 2, y, z + 2} ~= nil end)
local reading = Client.blockPhysics{x + 2, y, z + 2}
say('physics', reading.has_data, reading.phase, math.abs(reading.temperature - tonumber(cell(2, 0, 2, 'temperature'))) < 1)
settle(function() return Client.cellAt{x + 2, y + 1, z}.fill ~= 0 end)
say('cells', Client.cellAt{x + 3, y, z}.fill, cell(3, 0, 0, 'fill'), Client.cellAt{x + 2, y + 1, z}.fill,
  Client.cellAt{x + 2, y + 2, z}.fill, Client.cellAt{x, y, z}.fill, Client.cellAt{x + 1, y + 1, z}.id)
say('done')
quit(0)
)LUA";
    tmp.write("t.lua", script);
    client_run_t run;
    ASSERT_TRUE(run.start(tmp, {"--launch=solo", "--world.seed=5", "--exec=" + tmp.file("t.lua")}));
    ASSERT_TRUE(run.wait_for_out("@\tdone")) << run.out << run.log();
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.code, 0);
    // The numbers follow from a full cell being 16 layers. One use takes the floor cell from 16 to
    // 15, on the server and in the client's copy alike, and placing a single layer in an empty
    // cell gives 1. In "after", the refused placement leaves its cell at 0 and the hand as it was,
    // while the later use brings the far corner to 15. first_ask is nil because the first call
    // only sends the question; the reading comes later.
    const char *const lines[] = {
        "@\tgod\ttrue\n",
        "@\tuse_sent\ttrue\n",
        "@\tuse\t15\tbase:stone\t15\n",
        "@\tblock_sent\ttrue\n",
        "@\tblock\tbase:chest\n",
        "@\theld\tbase:stone=8\n",
        "@\tlayer_sent\ttrue\n",
        "@\tlayer\t1\n",
        "@\tunknown\tplaceBlock: unknown block 'base:nothing_here'\n",
        "@\tdrop\tbad argument #2 to '?' (count must be >= 0)\n",
        "@\tafter\t0\t15\ttrue\n",
        "@\tfirst_ask\tnil\n",
        "@\tphysics\ttrue\t0\ttrue\n",
        "@\tcells\t16\t16\t1\t0\t15\tbase:chest\n",
    };
    for (const char *line : lines)
        EXPECT_NE(run.out.find(line), std::string::npos) << "want " << line << run.out;
}

} // namespace
