// The Actions table of the console's Lua: listing, matching, durations,
// results, crafts and the item screens' questions over a real asset folder.
#include "content/actions_lua.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/content/registries_lua_fixture.h"

namespace {

// Evaluates Lua expressions against an Actions table that answers from a small asset folder, and
// compares the printed text with the expected text. The fixture writes the blocks, an item and the
// actions, then starts the world, and the tests only ask questions of that world afterwards.
// Tables print as key=value lists, and a raised Lua error prints as "ERR:" followed by its
// message. Expected counts and id lists follow directly from the files written in the fixture, so
// adding an action there changes the answers of several tests.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new content_lua::environment_t);

class ActionsLua : public content_lua::content_test_t {
protected:
    // The files have to be on disk before world.start() at the end, because the tests read back
    // what was loaded from them. There is no item file for log or plank, yet the actions and tests
    // use both ids as items as well as blocks.
    void SetUp() override
    {
        world.write("ns/blocks/ice.json", "{}");
        world.write("ns/blocks/water.json", "{}");
        world.write("ns/blocks/log.json", "{\"properties\": {\"hardness\": 2}}");
        world.write("ns/blocks/plank.json", "{}");
        world.write("ns/items/saw.json", "{\"components\": {\"tool\": [\"saw\"]}}");
        world.write("ns/actions/melting/ice.json",
                    "{\"targets\": [{\"block\": \"ns:ice\"}], \"results\": [{\"block\": \"ns:water\"}],"
                    " \"action_type\": \"ns:melt\"}");
        // This has the same target as ice.json but asks for a "torch" component. The saw, the one
        // item file here, has no such component, so the action is listed under melting but does
        // not match a bare hand.
        world.write("ns/actions/melting/ice_tool.json",
                    "{\"targets\": [{\"block\": \"ns:ice\"}], \"results\": [{\"block\": \"ns:water\"}],"
                    " \"conditions\": {\"tool\": {\"has_component\": [\"torch\"]}}, \"action_type\": \"ns:melt\"}");
        world.write("ns/actions/using/cut.json",
                    "{\"targets\": [{\"block\": \"ns:log\"}], \"results\": [{\"item\": \"ns:plank\", \"count\": 4}],"
                    " \"conditions\": {\"tool\": {\"has_component\": [\"saw\"]}}, \"base_duration\": 2,"
                    " \"action_type\": \"ns:cut\"}");
        world.write("ns/actions/using/warm.json",
                    "{\"targets\": [{\"block\": \"ns:log\"}], \"results\": [{\"modify\": \"heat\", \"mj\": 2,"
                    " \"max_k\": 900}], \"base_duration\": 1.5, \"action_type\": \"ns:warm\"}");
        // "_target" stands for whichever block the action is used on, so its name and results
        // depend on the block passed in the query.
        world.write("ns/actions/using/chop.json",
                    "{\"targets\": [{\"block\": \"ns:log\"}], \"results\": [{\"item\": \"_target\"}],"
                    " \"action_type\": \"ns:chop\"}");
        world.write("ns/actions/craft/raft.json",
                    "{\"targets\": [{\"item\": \"ns:log\", \"count\": 2}, {\"item\": \"ns:plank\"}],"
                    " \"results\": [{\"item\": \"ns:water\"}], \"action_type\": \"ns:craft\"}");
        world.start();
    }
};

TEST_F(ActionsLua, ListAllAndByType)
{
    // Six is two melting, three using and one craft. An unknown type gives an empty table here,
    // while Actions.match raises an error for one.
    world.expect({
        {"#Actions.list()", "6"},
        {"#Actions.list('melting')", "2"},
        {"Actions.list('nosuch')", "{}"},
    });
}

TEST_F(ActionsLua, MatchBareHandedSolid)
{
    // A bare hand on a log finds warm and chop, which is 2; the saw adds cut, which makes 3.
    // Naming the item and giving a table with its component lead to the same count. The block
    // base:void is known but matches nothing, so the answer is empty and not an error.
    world.expect({
        {"Actions.match('melting', 'ns:ice')", "{1=ns:actions/melting/ice}"},
        {"#Actions.match('using', 'ns:log')", "2"},
        {"#Actions.match('using', 'ns:log', 'ns:saw')", "3"},
        {"#Actions.match('using', 'ns:log', { tool = { 'saw' } })", "3"},
        {"Actions.match('melting', 'base:void')", "{}"},
    });
}

TEST_F(ActionsLua, MatchErrors)
{
    // The type is the folder name "melting", so "melt", the tail of the action_type, is refused.
    // Errors about the type or block carry no function name, while those about the tool do.
    world.expect({
        {"Actions.match('melt', 'ns:ice')", "ERR:unknown trigger type 'melt'"},
        {"Actions.match('melting', 'ns:ghost')", "ERR:unknown block 'ns:ghost'"},
        {"Actions.match('melting', 'ns:ice', 'ns:ghost')", "ERR:Actions.match: unknown item"},
    });
    EXPECT_EQ(world.eval("Actions.match('melting', 'ns:ice', 5)"),
              "ERR:Actions.match: a tool is an item id or { tool = { component, ... }, material = block }");
    EXPECT_EQ(world.eval("Actions.match('melting', 'ns:ice', { material = 'ns:ghost' })"),
              "ERR:Actions.match: unknown material block");
    EXPECT_EQ(world.eval("Actions.craft({ { item = 'ns:log', count = 2 } }, 'ns:ghost')"),
              "ERR:Actions.craft: unknown item");
    EXPECT_EQ(world.eval("Actions.duration('ns:actions/using/cut', 'ns:ghost')"), "ERR:Actions.duration: unknown item");
    EXPECT_EQ(world.eval("Actions.duration('ns:actions/using/cut', 7)"),
              "ERR:Actions.duration: a tool is an item id or { tool = { component, ... }, material = block }");
}

TEST_F(ActionsLua, GetShowsHeatResult)
{
    // The file sets only modify, mj and max_k; count=1 and place=self are the defaults filled in
    // by parsing.
    EXPECT_EQ(world.eval("Actions.get('ns:actions/using/warm').results[1]"),
              "{count=1,max_k=900,mj=2,modify=heat,place=self}");
    world.expect({
        {"Actions.get('ns:actions/using/warm').type", "using"},
        {"Actions.get('ns:actions/using/cut').targets", "{1={block=ns:log,count=1,tag=false}}"},
        {"Actions.get('ns:nope')", "nil"},
    });
}

TEST_F(ActionsLua, DurationWithoutScaleIsBaseAndOne)
{
    // Actions.duration returns two values, and the table constructor collects both so they can be
    // joined: the base of 1.5 and a factor of 1.
    EXPECT_EQ(world.eval("table.concat({Actions.duration('ns:actions/using/warm')}, ' ')"), "1.5 1");
    EXPECT_EQ(world.eval("Actions.duration('ns:nope')"), "nil");
}

TEST_F(ActionsLua, Results)
{
    world.expect({
        {"Actions.results('ns:actions/using/cut', 'ns:log')", "{1={count=4,item=ns:plank}}"},
        {"Actions.results('ns:nope', 'ns:log')", "ERR:Actions.results: unknown action 'ns:nope'"},
        {"Actions.results('ns:actions/using/cut', 'x')", "ERR:Actions.results: unknown block 'x'"},
    });
}

TEST_F(ActionsLua, CraftSkipsUnusableStacksAndKeysTakeByPosition)
{
    EXPECT_EQ(world.eval("Actions.craft({ { item = 'ns:log', count = 0 } })"), "nil");
    EXPECT_EQ(world.eval("Actions.craft({})"), "nil");
    // The string in the middle is skipped but still holds position 2. The two logs therefore come
    // from stack 1 and the plank from stack 3, which gives take as {1=2,3=1}.
    std::string craft =
        world.eval("Actions.craft({ { item = 'ns:log', count = 5 }, 'junk', { item = 'ns:plank', count = 1 } })");
    if (craft != "nil") {
        EXPECT_EQ(world.eval("Actions.craft({ { item = 'ns:log', count = 5 }, 'junk', { item = 'ns:plank', count = 1 "
                             "} }).take"),
                  "{1=2,3=1}");
        EXPECT_EQ(world.eval("Actions.craft({ { item = 'ns:log', count = 5 }, 'junk', { item = 'ns:plank', count = 1 "
                             "} }).id"),
                  "ns:actions/craft/raft");
    } else {
        ADD_FAILURE() << "no craft matched";
    }
}

TEST_F(ActionsLua, ItemQuestions)
{
    // The ids are sorted before joining, so the order in which uses returns them does not matter.
    // An action counts whether it names the log as a block or as an item.
    EXPECT_EQ(world.eval("(function() local ids = {} for _, a in ipairs(Actions.uses('ns:log')) do "
                         "ids[#ids + 1] = a.id end table.sort(ids) return table.concat(ids, ' ') end)()"),
              "ns:actions/craft/raft ns:actions/using/chop ns:actions/using/cut ns:actions/using/warm");
    EXPECT_EQ(world.eval("Actions.recipes('ns:plank')[1].id"), "ns:actions/using/cut");
    // The loop picks cut by id, so the test does not depend on its position in the list. The name
    // joins the action_type to the result's id without its namespace.
    EXPECT_EQ(world.eval("(function() for _, a in ipairs(Actions.toolFor('ns:saw')) do if a.id == "
                         "'ns:actions/using/cut' then return a.name end end end)()"),
              "ns:cut: plank");
    EXPECT_EQ(world.eval("#Actions.toolFor('ns:plank')"), "0");
    EXPECT_EQ(world.eval("Actions.uses('ns:ghost')"), "ERR:unknown item 'ns:ghost'");
}

// A "_target" result is named after the block given to Actions.get, and
// without one the name is the label alone.
TEST_F(ActionsLua, GetNamesATargetResultAfterTheBlock)
{
    // An unknown block is no error here and leaves just the label. Actions.get keeps "_target" in
    // its results, while Actions.results puts the given block in its place.
    world.expect({
        {"Actions.get('ns:actions/using/chop').name", "ns:chop"},
        {"Actions.get('ns:actions/using/chop', 'ns:log').name", "ns:chop: log"},
        {"Actions.get('ns:actions/using/chop', 'ns:ghost').name", "ns:chop"},
        {"Actions.get('ns:actions/using/chop').results[1].item", "_target"},
        {"Actions.results('ns:actions/using/chop', 'ns:log')", "{1={count=1,item=ns:log}}"},
    });
}

TEST_F(ActionsLua, CraftAnswerListsResultsAndRespectsTheTool)
{
    const std::string stacks = "{ { item = 'ns:log', count = 5 }, { item = 'ns:plank', count = 1 } }";
    EXPECT_EQ(world.eval("Actions.craft(" + stacks + ").results"), "{1={count=1,item=ns:water}}");
    EXPECT_EQ(world.eval("type(Actions.craft(" + stacks + ").duration)"), "number");
    // The raft asks for no tool component, so a saw in hand finds no craft.
    EXPECT_EQ(world.eval("Actions.craft(" + stacks + ", 'ns:saw')"), "nil");
    // Both stacks are dropped, one for an unknown item and one for holding less than a whole item,
    // so the answer is nil and no error is raised.
    EXPECT_EQ(world.eval("Actions.craft({ { item = 'ns:ghost', count = 5 }, { item = 'ns:log', count = 0.5 } })"),
              "nil");
    // A first argument that is not a table raises an error. pcall returns false and then the error
    // value, which select(2, ...) picks out.
    EXPECT_EQ(world.eval("select(2, pcall(Actions.craft, 5)) ~= nil"), "true");
    EXPECT_EQ(world.eval("pcall(Actions.craft, 5)"), "false");
}

} // namespace
