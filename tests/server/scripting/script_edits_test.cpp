// Queued cell edits typed into the real server's console: a set that the
// block edit refuses changes nothing at all and is logged, and replace
// overwrites what the cell holds. Each cell is a loose stone resting on a
// stone held in place, so nothing else moves it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net_test_server.h"
#include "tests/support/test_support.h"

namespace {

// Shared by both suites in this file. It goes on counting when a test stops its server and starts
// it again, so a tag is not used twice and an answer from an earlier run cannot be taken for a new
// one.
int g_asked = 0;

// What the console printed for the expression.
std::string console_lua(net_test_server_t *server, const std::string &expr)
{
    const std::string tag = "@" + std::to_string(++g_asked);
    EXPECT_TRUE(server->console_line("print('" + tag + "', " + expr + ")"));
    // The first text marks an answer, as print puts a tab after the tag. The second is how an
    // error quotes the source of the chunk, and it marks an expression that did not compile or
    // raised.
    const std::string needle = tag + "\t", failed = "\"return print('" + tag + "',";
    for (int i = 0; i < 1500; i++) {
        const std::string out = server->output();
        size_t at = out.find(needle);
        // An answer counts only once its newline is there; until then the line may still be
        // growing.
        if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            return out.substr(at + needle.size(), out.find('\n', at) - at - needle.size());
        at = out.find(failed);
        if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            return "<error> " + out.substr(at, out.find('\n', at) - at);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Returned as text so that the caller's comparison fails with the expression in view.
    return "<no answer to " + expr + ">";
}

// Polls until the expression prints want (queued edits land on a tick).
std::string console_lua_until(net_test_server_t *server, const std::string &expr, const std::string &want)
{
    std::string got;
    // The question is asked anew in the loop condition, and got keeps the last answer. A caller
    // that compares the result therefore sees what the cell really held at the end, and a first
    // answer that matches costs no sleep.
    for (int i = 0; i < 100 && (got = console_lua(server, expr)) != want; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return got;
}

// The cases share one world, so each lays its stones in a row of its own: z 40 for the refused
// sets and z 44 for the replacing ones.
class ScriptEdits : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new temp_dir_t();
        server = new net_test_server_t();
        server->console = true;
        ASSERT_TRUE(server->start(*dir, {"--world.seed=7"}));
        // D, and F from the next line, are globals because each console line is a chunk of its
        // own. F turns a cell into one string, so that two readings can be compared at once. pairs
        // has no fixed order, so F sorts the statuses before joining them; otherwise equal cells
        // could give different strings.
        ASSERT_TRUE(server->console_line("D = Worlds.current():dim()"));
        // The cell's matter, paint, turn, snap and statuses; its temperature apart.
        ASSERT_TRUE(server->console_line(
            "F = function(p) local b = D:getBlock(p) local s = {} "
            "for k, v in pairs(b.status or {}) do s[#s + 1] = k .. '=' .. tostring(v.value) end table.sort(s) "
            "return b.id .. '|' .. tostring(b.color) .. '|' .. tostring(b.orientation) .. '|' .. tostring(b.snap) "
            ".. '|' .. tostring(b.fill) .. '|' .. table.concat(s, ',') end"));
    }
    // The server is stopped and deleted before the directory it was started on.
    static void TearDownTestSuite()
    {
        if (server)
            server->stop();
        delete server;
        delete dir;
        server = nullptr, dir = nullptr;
    }
    // These two only bind the suite's server; the polling itself stays in free functions because
    // the entity test further down has a server of its own.
    static std::string lua(const std::string &expr) { return console_lua(server, expr); }
    static std::string lua_until(const std::string &expr, const std::string &want)
    {
        return console_lua_until(server, expr, want);
    }
    // Writes a Lua position: pos(40, 131, 40) gives "{40, 131, 40}".
    static std::string pos(int x, int y, int z)
    {
        return "{" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "}";
    }
    // A row of loose stones at y 131 on stones held at y 130, x from..to.
    static void stones(int from, int to, int z)
    {
        // fillBlock answers with a number of cells: a row from 40 to 62 gives 23. The answer comes
        // before the edit lands, so the cells are polled afterwards.
        EXPECT_EQ(lua("D:fillBlock(" + pos(from, 130, z) + ", " + pos(to, 130, z) +
                      ", 'base:stone', {frozen = 'gravity'})"),
                  std::to_string(to - from + 1));
        // The held row has to be there before the loose one is laid, or the stones at y 131 would
        // have nothing to rest on.
        EXPECT_EQ(lua_until("D:getBlock(" + pos(to, 130, z) + ").id", "base:stone"), "base:stone");
        EXPECT_EQ(lua("D:fillBlock(" + pos(from, 131, z) + ", " + pos(to, 131, z) + ", 'base:stone')"),
                  std::to_string(to - from + 1));
        // One expression walks the whole row inside the server, which saves a question per cell. A
        // fill of 16 is the full stone the cases start from; a cell not yet filled gives false or
        // an error, and the polling goes on.
        const std::string all = "(function() for x = " + std::to_string(from) + ", " + std::to_string(to) +
                                " do if D:getBlock({x, 131, " + std::to_string(z) +
                                "}).fill ~= 16 then return false end end return true end)()";
        EXPECT_EQ(lua_until(all, "true"), "true");
    }
    static temp_dir_t *dir;
    static net_test_server_t *server;
};

temp_dir_t *ScriptEdits::dir = nullptr;
net_test_server_t *ScriptEdits::server = nullptr;

// Every option a set carries, through each way of setting a cell, onto stone:
// refused, logged, and the stone keeps its paint, turn, statuses and heat.
TEST_F(ScriptEdits, ARefusedSetChangesNothingAndIsLogged)
{
    const std::string all = "{temperature = 900, color = '#0f0', orientation = 16, snap = true, "
                            "status = {['base:cracked'] = {value = 50}}, frozen = 'heat'}";
    struct {
        const char *what;
        std::string call; // "@" stands for the cell
        // The id of the block the call tries to set, which the log line names. It differs from the
        // call's text in length and form, so it is listed apart.
        const char *block;
    } cases[] = {
        {"setBlock, temperature", "D:setBlock(@, 'base:dirt', {temperature = 900})", "base:dirt"},
        {"setBlock, color", "D:setBlock(@, 'base:dirt', {color = '#0f0'})", "base:dirt"},
        {"setBlock, orientation", "D:setBlock(@, 'base:dirt', {orientation = 16})", "base:dirt"},
        {"setBlock, snap", "D:setBlock(@, 'base:dirt', {snap = true})", "base:dirt"},
        {"setBlock, status", "D:setBlock(@, 'base:dirt', {status = {['base:cracked'] = {value = 50}}})",
         "base:dirt"},
        {"setBlock, frozen", "D:setBlock(@, 'base:dirt', {frozen = 'heat'})", "base:dirt"},
        {"setBlock, everything", "D:setBlock(@, 'base:dirt', " + all + ")", "base:dirt"},
        {"setBlock, a shape",
         "D:setBlock(@, 'base:dirt', {shape = 'base:shapes/slab', color = '#0f0', frozen = 'heat'})", "base:dirt"},
        {"setBlock, a modeled block", "D:setBlock(@, 'base:chest', " + all + ")", "base:chest"},
        {"fillBlock", "D:fillBlock(@, @, 'base:dirt', " + all + ")", "base:dirt"},
        {"setBlocks", "D:setBlocks(@, {key = {d = {'base:dirt', " + all + "}}, layers = {{'d'}}})", "base:dirt"},
        {"BlockObject:set", "D:getBlock(@):set('base:dirt', " + all + ")", "base:dirt"},
    };
    const int z = 40, first = 40;
    // The 12 rows use every second x from 40 to 62, so the row of stones runs to first + 2 * 11.
    // An untouched stone stays between any two cells under test.
    const int count = (int)(sizeof cases / sizeof cases[0]);
    stones(first, first + 2 * (count - 1), z);
    int x = first;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cell = pos(x, 131, z);
        // Both readings are taken before the call, since the refused set is judged by what changed
        // and not by fixed values.
        const std::string before = lua("F(" + cell + ")");
        const std::string heat = lua("D:getBlock(" + cell + ").temperature");
        std::string call = c.call;
        // Replaces each "@", as fillBlock names the cell twice. The loop ends because the text of
        // a position holds no "@" itself.
        for (size_t at; (at = call.find('@')) != std::string::npos;)
            call.replace(at, 1, cell);
        // The answer is not checked, because it does not tell whether the edit took: a plain
        // setBlock onto stone answers true and is refused later, when the queued edit is applied.
        lua(call);
        char line[160];
        // The text stops at the colon, so the reason that follows is left open. The coordinates
        // tie the line to this row, as no two rows share an x.
        snprintf(line, sizeof line, "Block placement refused at (%d,131,%d), %s: ", x, z, c.block);
        // This wait must come before the cell is read again. Until the line is logged the edit may
        // still be in the queue, and the stone would look unchanged for that reason alone.
        EXPECT_TRUE(server->wait_log(line)) << line;
        EXPECT_EQ(lua("F(" + cell + ")"), before);
        // Compared with a margin and not for equality, because the simulation keeps running
        // between the two readings and heat may move. It is apart from F for the same reason.
        EXPECT_LT(std::abs(std::atof(lua("D:getBlock(" + cell + ").temperature").c_str()) - std::atof(heat.c_str())),
                  5.0)
            << heat;
        x += 2;
    }
}

// Replace writes over the stone, by each way of setting a cell; a set without
// it leaves the stone and the refusal is logged.
TEST_F(ScriptEdits, ReplaceOverwritesWhatTheCellHolds)
{
    struct {
        const char *what;
        const char *call;
        const char *block;
    } cases[] = {
        {"setBlock", "D:setBlock(@, 'base:dirt', nil, true)", "base:dirt"},
        {"setBlock, with a state", "D:setBlock(@, 'base:dirt', {color = '#00f'}, true)", "base:dirt"},
        {"setBlock, a modeled block", "D:setBlock(@, 'base:chest', nil, true)", "base:chest"},
        {"fillBlock", "D:fillBlock(@, @, 'base:dirt', nil, true)", "base:dirt"},
        {"setBlocks, replace for all", "D:setBlocks(@, {key = {d = 'base:dirt'}, layers = {{'d'}}}, {replace = true})",
         "base:dirt"},
        {"setBlocks, replace for the key", "D:setBlocks(@, {key = {d = {'base:dirt', {}, true}}, layers = {{'d'}}})",
         "base:dirt"},
        {"BlockObject:set", "D:getBlock(@):set('base:dirt', nil, true)", "base:dirt"},
    };
    const int z = 44, first = 40;
    const int count = (int)(sizeof cases / sizeof cases[0]);
    // One stone more than the cases need: the 7 rows use x 40 to 52, and the cell at 54 is left
    // for the set without replace at the end.
    stones(first, first + 2 * count, z);
    int x = first;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cell = pos(x, 131, z);
        std::string call = c.call;
        for (size_t at; (at = call.find('@')) != std::string::npos;)
            call.replace(at, 1, cell);
        lua(call);
        // The fill is read along with the id, so a block that took the cell only in part would not
        // pass. A plain id check would miss that.
        EXPECT_EQ(lua_until("D:getBlock(" + cell + ").id .. ' ' .. D:getBlock(" + cell + ").fill",
                            std::string(c.block) + " 16"),
                  std::string(c.block) + " 16");
        x += 2;
    }
    // Without replace the stone stays.
    const std::string cell = pos(x, 131, z);
    // true here only says that the edit was accepted for the queue; the refusal shows in the log.
    EXPECT_EQ(lua("D:setBlock(" + cell + ", 'base:dirt')"), "true");
    char line[160];
    snprintf(line, sizeof line, "Block placement refused at (%d,131,%d), base:dirt: ", x, z);
    EXPECT_TRUE(server->wait_log(line)) << line;
    // Read after the refusal was logged, so the stone is there because the edit was turned down
    // and not because it was still waiting.
    EXPECT_EQ(lua("D:getBlock(" + cell + ").id"), "base:stone");
}

// In Lua '\255' is the byte 255, which cannot occur in UTF-8. on_action stores v before it looks
// at the name, so poison changes v as well as adding the bad string. A later reading of the old v
// therefore shows that the whole state came from the earlier save.
const char *const k_keeper_script =
    "BlockEntities.register('test:keeper', {\n"
    "  create = function() return {v = 0} end,\n"
    "  on_action = function(s, ctx, a)\n"
    "    s.v = a.args.v\n"
    "    if a.name == 'poison' then s.bad = 'a\\255' end\n"
    "    return true\n"
    "  end,\n"
    "})\n";

// A scripted entity whose state took a string that is not UTF-8: the state
// cannot be saved, so its chunk keeps the last good save, and a restart
// brings that back rather than an empty state.
TEST(ScriptedEntityState, AStateThatCannotBeSavedKeepsItsLastSave)
{
    temp_dir_t dir;
    const std::filesystem::path assets = std::filesystem::path(dir.path()) / "assets";
    std::filesystem::copy(std::string(MAPLORN_BASE_ASSETS_DIR), assets,
                          std::filesystem::copy_options::recursive);
    dir.write("assets/test/blocks/keeper.json", R"({"kind": "modeled", "material": "base:oak",
        "block_entity": {"type": "test:keeper"}, "properties": {"density": {"solid": 400}}})");
    dir.write("assets/test/scripts/entities/keeper.lua", k_keeper_script);
    // Used for each start, so that the world and the assets are the same every time and only the
    // saved state differs.
    const std::vector<std::string> args = {"--world.seed=7", "--assets-dir=" + assets.string()};
    net_test_server_t server;
    server.console = true;
    const std::string cell = "{2, 130, 2}";
    // Starts the same server object on the same directory. D and K have to be made again after
    // each start, since Lua globals do not outlive the server that held them.
    const auto open = [&]() {
        ASSERT_TRUE(server.start(dir, args));
        ASSERT_TRUE(server.console_line("D = Worlds.current():dim() K = D:getBlock(" + cell + ")"));
    };

    // The first run makes the good save: the state gets v = 7, and the stop writes it out.
    open();
    EXPECT_EQ(console_lua(&server, "D:setBlock(" + cell + ", 'test:keeper', {frozen = 'gravity'})"), "true");
    // The block is set on a later tick, and its entity comes with it, so the entity is polled for
    // before an action is sent to it.
    EXPECT_EQ(console_lua_until(&server, "K:entity() ~= nil", "true"), "true");
    EXPECT_EQ(console_lua(&server, "K:entityAction('set', {v = 7})"), "true\tnil");
    EXPECT_EQ(console_lua(&server, "K:entity().v"), "7");
    ASSERT_EQ(server.stop(), 0) << server.log();

    // The second run first shows that the 7 was really saved and loaded. Without that the last run
    // would prove nothing about the save being kept.
    open();
    EXPECT_EQ(console_lua_until(&server, "K:entity() and K:entity().v", "7"), "7");
    // NaN and bytes that are not UTF-8 are no state to keep.
    EXPECT_EQ(console_lua(&server, "K:setEntity({v = 0/0}), K:setEntity({v = 'a\\255'}), K:entity().v"),
              "false\tfalse\t7");
    // setEntity checks the table it is handed, but on_action writes to the live state from inside
    // the script. The bad string gets in that way and is met only when the state is to be written.
    EXPECT_EQ(console_lua(&server, "K:entityAction('poison', {v = 8})"), "true\tnil");
    EXPECT_TRUE(server.wait_log("test:keeper: an entity's state cannot be written as JSON")) << server.log();
    // The rest of the chunk is still saved.
    EXPECT_EQ(console_lua(&server, "D:setBlock({3, 130, 2}, 'base:stone', {frozen = 'gravity'})"), "true");
    EXPECT_EQ(console_lua_until(&server, "D:getBlock({3, 130, 2}).id", "base:stone"), "base:stone");
    ASSERT_EQ(server.stop(), 0) << server.log();
    // One state that cannot be written must not make the write of its chunk fail, or the stone
    // beside it would be lost too.
    EXPECT_EQ(server.log().find("could not be written"), std::string::npos) << server.log();

    open();
    // The three possible outcomes give three different numbers: 7 is the kept save, 8 the state at
    // the stop, and 0 a new state from create.
    EXPECT_EQ(console_lua_until(&server, "K:entity() and K:entity().v", "7"), "7") << server.log();
    EXPECT_EQ(console_lua(&server, "D:getBlock({3, 130, 2}).id"), "base:stone");
    EXPECT_EQ(server.log().find("does not load"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
