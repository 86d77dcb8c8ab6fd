// Content tables of the console's Lua (Registry, Blocks, Items, Tags, Orient, Slots,
// Climate, Multiblocks): their answers over a real asset folder, their errors
// and their help texts.
#include "content/registries_lua.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/content/registries_lua_fixture.h"

namespace {

// The global's initialiser registers the environment before main runs, which is when googletest
// needs it. Googletest takes ownership and deletes the object, so no test may free it.
testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new content_lua::environment_t);

// Each test runs Lua expressions against a small asset folder and compares the answers as text. A
// table prints as {key=value,...}, and a raised error prints as ERR: followed by its message.
class ContentLua : public content_lua::content_test_t {
protected:
    // The files are written before world.start(), so the content is there when the world comes up.
    // A test that needs more files stops the world, writes them and starts it again, as
    // ItemsVariantAndIconTint does.
    void SetUp() override
    {
        // Melting is stored in kelvin: 1473.15 K is 1200 degrees Celsius, the value Lua is
        // expected to show. The boiling point is left out on purpose, so that its absence can be
        // checked as nil.
        world.write("ns/blocks/stone.json",
                    "{\"properties\": {\"density\": 2600, \"melting_point\": 1473.15, \"hardness\": 6}}");
        world.write("ns/blocks/wood.json",
                    "{\"properties\": {\"density\": 700}, \"fire\": {\"heat_value_mj_kg\": 16, "
                    "\"ignite_temperature_k\": 573.15}}");
        // The oxygen share of 0.21 is used twice: Blocks.get shows it, and Blocks.airUse needs it
        // to work out how much of this gas a fuel consumes.
        world.write("ns/blocks/air.json",
                    "{\"properties\": {\"density\": 1.2, \"boiling_point\": 80}, \"fire\": {\"oxidiser\": "
                    "{\"oxygen\": 0.21, \"spent\": \"ns:smoke\"}}}");
        world.write("base/tags/blocks/can_burn.json", "{\"values\": [\"ns:wood\"]}");
        // Block tags and item tags are separate domains. ns:stone is in rocks as a block and in
        // heavy as an item, so a lookup in the wrong domain would be noticed.
        world.write("ns/tags/blocks/rocks.json", "{\"values\": [\"ns:stone\"]}");
        world.write("ns/tags/items/heavy.json", "{\"values\": [\"ns:stone\"]}");
        // The hotkey list mixes strings, an empty string and a bare number. Of its four entries,
        // SlotsListGetAndSubSlots expects two to remain, numbered without gaps.
        world.write("ns/slots/back.json",
                    "{\"accepts\": \"*\", \"order\": 5, \"container\": {\"max\": 4, \"hotkeys\": [\"1\", \"\", 2, "
                    "\"2\"]}}");
        // The lower order puts the belt before the back. Sorting by id would give the opposite
        // result, so the list test can tell the two apart.
        world.write("ns/slots/belt.json", "{\"accepts\": \"#ns:heavy\", \"order\": 1, \"hotkey\": \"b\"}");
        world.write("ns/climates/desert.json", "{\"name\": \"climate.desert\", \"selection\": {\"priority\": 3}}");
        // One layer with one row of two cells: the master and, beside it, a wood block.
        world.write("ns/multiblocks/kiln.json",
                    "{\"master\": \"ns:stone\", \"rotations\": \"none\", \"layers\": [[\"MW\"]], \"key\": "
                    "{\"M\": \"master\", \"W\": \"ns:wood\"}}");
        world.start();
    }
};

TEST_F(ContentLua, RegistryNameOfNegativeIndexIsNil)
{
    // As an unsigned 32-bit number, -1 becomes 4294967295, so both spellings are tried. Index 0 is
    // there to show that nil is not simply the answer to everything.
    world.expect({
        {"Registry.name('block', -1)", "nil"},
        {"Registry.name('block', 4294967295)", "nil"},
        {"Registry.name('block', 0)", "base:void"},
    });
}

// A wrong registry type is an error, whereas an unknown name within a known registry is answered
// with nil, as the next test shows for ns:ghost.
TEST_F(ContentLua, RegistryUnknownTypeRaisesNamingIt)
{
    world.expect({
        {"Registry.entries('nosuch')", "ERR:unknown registry 'nosuch'"},
        {"Registry.index('nosuch', 'x')", "ERR:unknown registry 'nosuch'"},
        {"Registry.name('nosuch', 1)", "ERR:unknown registry 'nosuch'"},
    });
}

TEST_F(ContentLua, RegistryIndexAndEntriesAgree)
{
    std::string index = world.eval("Registry.index('block', 'ns:stone')");
    // The index is pasted into the next expression, so the test stops here when there is none. No
    // fixed number is expected, only that the three ways of asking agree.
    ASSERT_NE(index, "nil");
    EXPECT_EQ(world.eval("Registry.name('block', " + index + ")"), "ns:stone");
    // eval is given an expression, so the loop is wrapped in a function that is called on the
    // spot.
    EXPECT_EQ(world.eval("(function() for _, e in ipairs(Registry.entries('block')) do if e.id == 'ns:stone' then "
                         "return e.index end end end)()"),
              index);
    EXPECT_EQ(world.eval("Registry.index('block', 'ns:ghost')"), "nil");
    // Registry.list() maps each type name to its number of names. Comparing with the C++ count
    // keeps the test independent of how many blocks the base content has.
    EXPECT_EQ(world.eval("Registry.list().block"), std::to_string(registry_count(blocks_registry_get())));
}

TEST_F(ContentLua, BlocksGetOfVoidIsATable)
{
    // The reserved void block is a real entry and gives a table, while an unknown id gives nil.
    EXPECT_EQ(world.eval("type(Blocks.get('base:void'))"), "table");
    EXPECT_EQ(world.eval("Blocks.get('ns:ghost')"), "nil");
}

TEST_F(ContentLua, BlocksGetShowsCelsiusMegajoulesAndTags)
{
    // Converted temperatures are scaled by 1000 and rounded before the comparison, since 1473.15 -
    // 273.15 need not be exactly 1200 in floating point. The kind is expected to be strata
    // although the stone file names none.
    world.expect({
        {"math.floor(Blocks.get('ns:stone').melting_point * 1000 + 0.5)", "1200000"},
        {"Blocks.get('ns:stone').boiling_point", "nil"},
        {"Blocks.get('ns:stone').hardness", "6"},
        {"Blocks.get('ns:stone').kind", "strata"},
        {"Blocks.get('ns:wood').fire.heat_value", "16"},
        {"math.floor(Blocks.get('ns:wood').fire.ignite_temperature * 1000 + 0.5)", "300000"},
        {"Blocks.get('ns:wood').fire.can_burn", "true"},
        {"Blocks.get('ns:wood').fire.instant_burn", "false"},
        {"Blocks.get('ns:air').fire.spent", "ns:smoke"},
        {"Blocks.get('ns:air').fire.oxygen > 0.2", "true"},
    });
}

TEST_F(ContentLua, BlocksAirUse)
{
    // 16/256 of 700 kg of wood at 16 MJ/kg against 75 kg of air per packet at 21 % oxygen.
    world.expect({
        {"Blocks.airUse('ns:wood', 'ns:air')", "3"},
        {"Blocks.airUse('ns:ghost', 'ns:air')", "0"},
        {"Blocks.airUse('ns:wood', 'ns:ghost')", "0"},
    });
}

TEST_F(ContentLua, ItemsOfBlocks)
{
    // No item file exists for stone or wood; their items come from the blocks. In the list filter
    // a leading # selects by tag, and other text matches part of the id. A lone # names no tag and
    // gives an empty list instead of every item.
    world.expect({
        {"Items.get('ns:stone').source", "block"},
        {"Items.get('ns:stone').block", "ns:stone"},
        {"Items.get('ns:stone').tags", "{1=ns:heavy}"},
        {"Items.get('ns:ghost')", "nil"},
        {"Items.list('#')", "{}"},
        {"Items.list('#ns:heavy')", "{1=ns:stone}"},
        {"Items.list('woo')", "{1=ns:wood}"},
    });
}

TEST_F(ContentLua, TagsHasIgnoresTheLeadingHash)
{
    // A tag may be given with or without its hash, but Tags.of returns the names without one.
    world.expect({
        {"Tags.has('block', 'ns:stone', 'ns:rocks')", "true"},
        {"Tags.has('block', 'ns:stone', '#ns:rocks')", "true"},
        {"Tags.has('block', 'ns:wood', '#ns:rocks')", "false"},
        {"Tags.has('item', 'ns:stone', '#ns:heavy')", "true"},
        {"Tags.members('block', '#ns:rocks')", "{1=ns:stone}"},
        {"Tags.of('block', 'ns:wood')", "{1=base:can_burn}"},
    });
}

// The Tags functions raise on an unknown id, where Blocks.get and Items.get return nil. The domain
// word is singular, so 'blocks' is refused too. The tag 'x' is not defined in the fixture, yet the
// message is about the domain or the id.
TEST_F(ContentLua, TagsErrors)
{
    EXPECT_EQ(world.eval("Tags.has('blocks', 'ns:stone', 'x')"),
              "ERR:tag domain must be \"block\" or \"item\", not 'blocks'");
    EXPECT_EQ(world.eval("Tags.of('block', 'ns:ghost')"), "ERR:unknown block 'ns:ghost'");
    EXPECT_EQ(world.eval("Tags.has('item', 'ns:ghost', 'x')"), "ERR:unknown item 'ns:ghost'");
}

TEST_F(ContentLua, OrientTurnY)
{
    // Four quarter turns lead back to the start, so the count works modulo 4: -1 equals 3, and a
    // missing count means 1, which equals 5.
    for (int turn : {0, 5, 13, 22}) {
        std::string t = std::to_string(turn);
        EXPECT_EQ(world.eval("Orient.turnY(" + t + ", 4)"), t);
        EXPECT_EQ(world.eval("Orient.turnY(" + t + ", -1)"), world.eval("Orient.turnY(" + t + ", 3)"));
        EXPECT_EQ(world.eval("Orient.turnY(" + t + ")"), world.eval("Orient.turnY(" + t + ", 5)"));
    }
    // A turnY that returned its argument unchanged would pass the whole loop above; this line
    // rules that out.
    EXPECT_NE(world.eval("Orient.turnY(0)"), "0");
    EXPECT_EQ(world.eval("Orient.turnY(Orient.turnY(Orient.turnY(Orient.turnY(7))))"), "7");
}

TEST_F(ContentLua, OrientBasisOfIdentityAndErrors)
{
    // Turn id 0 leaves the local axes where they are. Here facing is only checked for giving a
    // number; OrientFacingPointsTheFrontAtThePlayer checks the direction.
    world.expect({
        {"Orient.basis(0)", "{front={x=0,y=0,z=1},right={x=1,y=0,z=0},up={x=0,y=1,z=0}}"},
        {"Orient.of(9)", "9"},
        {"Orient.of('up')", "ERR:an orientation (0..23 or { up = dir, front = dir }) expected"},
        {"type(Orient.facing(90))", "number"},
    });
}

TEST_F(ContentLua, SlotsListGetAndSubSlots)
{
    // A sub-slot such as ns:back/3 has no file of its own and is answered from its parent's
    // container. It is nil when the parent is unknown (ns:cape/3) or the number is too high
    // (ns:back/64). Wood is no container, so it has 0 sub-slots, and its gate reads "*" even for
    // 70000, a number that does not fit in 16 bits.
    world.expect({
        {"Slots.list()", "{1=ns:belt,2=ns:back}"},
        {"Slots.get('ns:belt').accepts", "#ns:heavy"},
        {"Slots.get('ns:belt').hotkey", "b"},
        {"Slots.get('ns:back').container.hotkeys", "{1=1,2=2}"},
        {"Slots.get('ns:back').container.max", "4"},
        {"Slots.get('ns:back/3').parent", "ns:back"},
        {"Slots.get('ns:back/3').index", "3"},
        {"Slots.get('ns:back/3').accepts", "*"},
        {"Slots.get('ns:cape/3')", "nil"},
        {"Slots.get('ns:back/64')", "nil"},
        {"Slots.accepts('ns:belt', 'ns:stone')", "true"},
        {"Slots.accepts('ns:belt', 'ns:wood')", "false"},
        {"Slots.accepts('ns:back', 'ns:wood')", "true"},
        {"Slots.containerCount('ns:back', 'ns:wood')", "0"},
        {"Slots.containerAccepts('ns:wood', 70000)", "*"},
    });
}

TEST_F(ContentLua, ClimateAndMultiblocks)
{
    // Ids of climates and multiblocks keep their folder, unlike those of blocks and items. The
    // climate's name gains the namespace of its file, and the missing description becomes an empty
    // string.
    world.expect({
        {"Climate.list()[1].id", "ns:climates/desert"},
        {"Climate.list()[1].name", "ns:climate.desert"},
        {"Climate.list()[1].description", ""},
        {"Multiblocks.list()", "{1=ns:multiblocks/kiln}"},
        {"Multiblocks.get('ns:multiblocks/kiln').rotations", "none"},
        {"Multiblocks.get('ns:multiblocks/kiln').master", "ns:stone"},
    });
    // The cell is searched by kind, so the test does not depend on the order of the cells. The key
    // names only the block; "full" is the fill expected when none is given.
    EXPECT_EQ(world.eval("(function() for _, c in ipairs(Multiblocks.get('ns:multiblocks/kiln').cells) do "
                         "if c.kind == 'block' then return c.block .. ' ' .. c.fill end end end)()"),
              "ns:wood full");
    // The three coordinates are joined into one text, so "000" means that the master cell sits at
    // the origin.
    EXPECT_EQ(world.eval("(function() for _, c in ipairs(Multiblocks.get('ns:multiblocks/kiln').cells) do "
                         "if c.kind == 'master' then return c.x .. c.y .. c.z end end end)()"),
              "000");
    EXPECT_EQ(world.eval("Multiblocks.get('ns:nope')"), "nil");
    EXPECT_EQ(world.eval("type(BlockEntities.list())"), "table");
}

TEST_F(ContentLua, Cpu6502IsReachable)
{
    EXPECT_EQ(world.eval("Cpu6502.run({}, -1)"), "ERR:Cpu6502.run: steps 0..10000000");
    // The reset vector at 0xFFFC holds the bytes 00 02, low byte first, so execution starts at
    // 0x200. A9 42 loads 0x42 into the accumulator, and after one step a is 66.
    EXPECT_EQ(world.eval("Cpu6502.run({[0xFFFC] = '0002', [0x200] = 'A9 42'}, 1).a"), "66");
}

// Carries the wanted name into the console_iterate callback and the help text out of it. The
// callback is a plain function pointer and cannot capture variables.
struct help_find_t {
    const char *name;
    std::string help;
};

// The help text the console lists for a function, "" when it has none.
std::string help_of(const char *full_name)
{
    help_find_t find = {full_name, ""};
    console_iterate(
        [](const console_function_view_t *view, void *user) {
            help_find_t *f = (help_find_t *)user;
            // The view's help may be null, which must not reach std::string. The text is copied,
            // so it outlives the iteration.
            if (strcmp(view->full_name, f->name) == 0) f->help = view->help ? view->help : "";
        },
        &find);
    return find.help;
}

TEST_F(ContentLua, EveryRowIsRegisteredWithItsHelp)
{
    for (const char *name :
         {"Orient.turnY", "Registry.name", "Actions.toolFor", "Cpu6502.run", "Tags.has", "Slots.containerAccepts"}) {
        std::string help = help_of(name);
        // rfind with position 0 only matches at the very start, so this is a prefix test. A
        // function that is not registered yields "" and fails here as well.
        EXPECT_EQ(help.rfind(name, 0), 0u) << name << ": " << help;
    }
}

TEST(ContentLuaInstall, CreatesTablesAndKeepsExistingFields)
{
    // A bare Lua state without the asset world is enough, because installing must work on its own.
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    // The user's Orient table has to exist before the install; otherwise the test would not show
    // that its fields survive.
    ASSERT_EQ(luaL_dostring(L, "Orient = { mine = 1 }"), 0);
    registries_lua_install(L);
    // The five results land at stack positions 1 to 5 only if the install left the stack empty.
    // The turnY call shows that an installed function also runs, not just that it exists.
    ASSERT_EQ(luaL_dostring(L, "return Orient.mine, type(Orient.turnY), type(Actions.match), type(Registry.list), "
                               "Orient.turnY(5, 4)"),
              0);
    EXPECT_EQ(lua_tointeger(L, 1), 1);
    EXPECT_STREQ(lua_tostring(L, 2), "function");
    EXPECT_STREQ(lua_tostring(L, 3), "function");
    EXPECT_STREQ(lua_tostring(L, 4), "function");
    EXPECT_EQ(lua_tointeger(L, 5), 5);
    lua_close(L);
}

TEST_F(ContentLua, OrientOfReadsUpFrontTables)
{
    // Directions may be written as "+y" or as an {x,y,z} table, and the third row mixes both forms
    // in one spec.
    world.expect({
        {"Orient.of({ up = '+y', front = '+z' })", "0"},
        {"Orient.basis({ up = '+y', front = '-z' }).front", "{x=0,y=0,z=-1}"},
        {"Orient.basis({ up = '+x', front = { x = 0, y = 0, z = 1 } }).up", "{x=1,y=0,z=0}"},
    });
    // Values of no orientation type get the Orient table's own message; a bad number or
    // table is reported by the orientation reader itself.
    for (const char *bad : {"'up'", "nil", "true"}) {
        EXPECT_EQ(world.eval(std::string("Orient.basis(") + bad + ")"),
                  "ERR:an orientation (0..23 or { up = dir, front = dir }) expected")
            << bad;
        EXPECT_EQ(world.eval(std::string("Orient.turnY(") + bad + ", 2)"),
                  "ERR:an orientation (0..23 or { up = dir, front = dir }) expected")
            << bad;
    }
    // 24 is the first number past the valid turn ids 0..23.
    EXPECT_EQ(world.eval("Orient.of(24)"), "ERR:orientation: a number must be a turn id 0..23");
    EXPECT_EQ(world.eval("Orient.of({ up = '+y', front = '+y' })"),
              "ERR:orientation: front must be at right angles to up");
}

// A floor placement keeps +Y up and turns its front toward the player.
TEST_F(ContentLua, OrientFacingPointsTheFrontAtThePlayer)
{
    EXPECT_EQ(world.eval("Orient.basis(Orient.facing(0)).front"), "{x=0,y=0,z=1}");
    EXPECT_EQ(world.eval("Orient.basis(Orient.facing(180)).front"), "{x=0,y=0,z=-1}");
    // Whatever the yaw, including a negative one, the block must stay upright.
    for (int yaw : {0, 90, 180, 270, -90})
        EXPECT_EQ(world.eval("Orient.basis(Orient.facing(" + std::to_string(yaw) + ")).up"), "{x=0,y=1,z=0}")
            << yaw;
    std::string east = world.eval("Orient.basis(Orient.facing(90)).front");
    std::string west = world.eval("Orient.basis(Orient.facing(270)).front");
    // The test leaves open which of the two X directions belongs to yaw 90, but 270 must give a
    // different one.
    EXPECT_TRUE(east == "{x=1,y=0,z=0}" || east == "{x=-1,y=0,z=0}") << east;
    EXPECT_NE(east, west);
    EXPECT_EQ(world.eval("Orient.facing(-90)"), world.eval("Orient.facing(270)"));
}

struct help_case_t {
    const char *name;
    const char *help;
};

// Help texts are what luaMeta and the console's help read: they must be exact.
TEST_F(ContentLua, HelpTextsWithQuotesAndDashesAreExact)
{
    // The bytes E2 80 94 are a dash in UTF-8. A hex escape swallows every hex digit after it, so
    // the space behind \x94 is needed to end it.
    const help_case_t cases[] = {
        {"Tags.has", "Tags.has(domain, id, tag) -> boolean: the block / item (domain \"block\" | \"item\") carries the "
                     "tag"},
        {"Orient.of", "Orient.of(spec) -> integer: a turn id from 0..23 or { up = dir, front = dir } (dir: "
                      "\"+x\"..\"-z\" or {x,y,z})"},
        {"Orient.basis", "Orient.basis(spec) -> { up, front, right }: where local +Y, +Z and +X point, {x,y,z} each"},
        {"Orient.turnY", "Orient.turnY(spec[, n]) -> integer: n quarter turns about +Y (default 1), setBlocks' "
                         "rotation sense (+X -> +Z)"},
        {"Registry.entries", "Registry.entries(type): array of {index, id} for a registry (e.g. \"block\")"},
        {"Slots.containerAccepts",
         "Slots.containerAccepts(item, index): the gate of sub-slot `index` (the number in its id: ml:back/3 = 3) of "
         "the carry container `item` worn \xE2\x80\x94 its base:container \"accepts\" (\"#ns:tag\"), \"*\" = "
         "anything"},
        {"Blocks.airUse", "Blocks.airUse(fuel, oxidiser) -> layers: the packets (layers) of the oxidiser one bite of "
                          "the fuel uses up \xE2\x80\x94 a layer of it, a packet of a gas fuel"},
        {"Actions.duration",
         "Actions.duration(id[, tool[, block]]): seconds, factor \xE2\x80\x94 the hold with `tool` in hand (an item "
         "id or a machine table, as Actions.match) on `block`, base_duration scaled by the action's duration_scale"},
    };
    for (const help_case_t &c : cases)
        EXPECT_EQ(help_of(c.name), c.help) << c.name;
}

TEST_F(ContentLua, ItemsVariantAndIconTint)
{
    // The world is restarted because the new block, tag and item have to be in the folder when it
    // starts.
    world.stop();
    world.write("ns/blocks/oak.json", "{}");
    world.write("ns/tags/blocks/woods.json", "{\"values\": [\"ns:oak\"]}");
    // Planks are derived once per block of the tag. The variant id joins the base item and the
    // material, whose colon becomes a dot: ns:planks/ns.oak. Stone is not in ns:woods and has no
    // variant; oak sets no tint and shows white.
    world.write("ns/items/planks.json",
                "{\"variants\": {\"materials\": \"#ns:woods\"}, \"icon\": {\"tint\": \"#00ff00\"}}");
    world.start();
    world.expect({
        {"Items.variant('ns:planks', 'ns:oak')", "ns:planks/ns.oak"},
        {"Items.variant('ns:planks', 'ns:stone')", "nil"},
        {"Items.get('ns:planks/ns.oak').source", "derived"},
        {"Items.get('ns:planks/ns.oak').variant_of", "ns:planks"},
        {"Items.get('ns:planks/ns.oak').icon.tint", "#00ff00"},
        {"Items.get('ns:oak').icon.tint", "#ffffff"},
    });
}

} // namespace
