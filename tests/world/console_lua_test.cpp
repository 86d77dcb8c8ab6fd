// Lua value helpers on a real LuaJIT state: positions, dimensions, seeds,
// orientations and directions, props tables and layer amounts, including the
// errors scripts see.
#include "engine/console_lua.h"
#include "world/console_lua_world.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <cmath>
#include <string>

#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/orient.h"
#include "world/dimensions.h"

namespace {

// Fixture keys for slots 0 and 2. They are macros so that they can be joined with the neighbouring
// literals inside a Lua chunk or an expected message.
#define OVERWORLD "base:world/dimensions/overworld"
#define NETHER "base:world/dimensions/nether"
#define DEFAULT_DIM 9 // what the callers below fill in before reading

// Thin Lua wrappers, so that every case runs through lua_pcall as a console
// function would.
int l_pos(lua_State *L)
{
    double xyz[3];
    // The fixture gives slot 9 no key, so a 9 in a result shows that the reader left the dimension
    // as the caller had set it.
    uint16_t dim = DEFAULT_DIM;
    if (!console_lua_pos_get(L, 1, xyz, &dim)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // A success returns four values and a refusal a single false, so the joined text tells them
    // apart: "1.5,-0.5,2,9" against "false".
    for (double v : xyz) lua_pushnumber(L, v);
    lua_pushinteger(L, dim);
    return 4;
}

// Same protocol as l_pos, but the coordinates come back as whole cells of int32_t.
int l_block(lua_State *L)
{
    int32_t xyz[3];
    uint16_t dim = DEFAULT_DIM;
    if (!console_lua_pos_get_block(L, 1, xyz, &dim)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    for (int32_t v : xyz) lua_pushinteger(L, v);
    lua_pushinteger(L, dim);
    return 4;
}

// The wanted dimension is the second Lua argument. A position that names another dimension raises
// an error from the reader; only a value that is no position ends in false.
int l_block_in(lua_State *L)
{
    int32_t xyz[3];
    if (!console_lua_pos_get_block_in(L, 1, xyz, (uint16_t)luaL_checkinteger(L, 2))) {
        lua_pushboolean(L, 0);
        return 1;
    }
    for (int32_t v : xyz) lua_pushinteger(L, v);
    return 3;
}

// Reads just x and z, so a column may come from a full position or from a table without y.
int l_column(lua_State *L)
{
    double x, z;
    uint16_t dim = DEFAULT_DIM;
    if (!console_lua_column_get(L, 1, &x, &z, &dim)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushnumber(L, x);
    lua_pushnumber(L, z);
    lua_pushinteger(L, dim);
    return 3;
}

// Reads stack index 2, so scripts pass a dummy first argument, as in dim(0, key). That is why the
// expected errors speak of argument #2.
int l_dim(lua_State *L)
{
    uint16_t dim = DEFAULT_DIM;
    console_lua_dim_get(L, 2, &dim);
    lua_pushinteger(L, dim);
    return 1;
}

int l_orient(lua_State *L)
{
    // 99 lies outside the turn ids 0..23, so a success that wrote nothing would show up in the
    // result.
    uint8_t turn = 99;
    if (!console_lua_orient_get(L, 1, &turn)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushinteger(L, turn);
    return 1;
}

// The same reader through a negative index, with junk above the argument.
int l_orient_top(lua_State *L)
{
    // Cut to one value, the argument sits at index 1; the nil pushed next moves it to -2. The
    // reader has to find the table there even if it pushes fields of its own while reading.
    lua_settop(L, 1);
    lua_pushnil(L);
    uint8_t turn = 99;
    bool ok = console_lua_orient_get(L, -2, &turn);
    // A refusal is -1 here, not false as in l_orient.
    lua_pushinteger(L, ok ? turn : -1);
    return 1;
}

int l_props_orient(lua_State *L)
{
    lua_pushinteger(L, console_lua_props_orientation(L, 1));
    return 1;
}

// Reads a seed and pushes it back, so a case checks the reader and the text form together.
int l_seed_get(lua_State *L)
{
    uint64_t seed = 0;
    if (!console_lua_seed_get(L, 1, &seed)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    console_lua_seed_push(L, seed);
    return 1;
}

int l_layers_get(lua_State *L)
{
    // The start value 7 is no multiple of 16, so it can't be mistaken for a whole number of
    // layers.
    uint32_t sixteenths = 7;
    if (!console_lua_layers_get(L, 1, &sixteenths)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // Pushed as a double, which holds each uint32_t exactly. The largest case, 4294967280, would
    // not fit a signed 32-bit integer.
    lua_pushnumber(L, sixteenths);
    return 1;
}

int l_layers_push(lua_State *L)
{
    // The argument is already in sixteenths of a layer, so 40 stands for 2.5 layers.
    console_lua_layers_push(L, (uint32_t)luaL_checknumber(L, 1));
    return 1;
}

int l_color(lua_State *L)
{
    lua_pushinteger(L, console_lua_props_color(L, 1));
    return 1;
}

int l_phase(lua_State *L)
{
    lua_pushinteger(L, console_lua_props_phase(L, 1));
    return 1;
}

// The second argument names the field to test; a missing or non-string name raises an error before
// the reader runs.
int l_flag(lua_State *L)
{
    lua_pushboolean(L, console_lua_props_flag(L, 1, luaL_checkstring(L, 2)));
    return 1;
}

// Each test gets a fresh Lua state with the wrappers as globals. The dimension table is shared by
// the whole process, so it is reset before and after a test to keep slots from leaking into the
// next one.
class ConsoleLua : public ::testing::Test {
public:
    void SetUp() override
    {
        // Must come before the keys are set, since the dimension table stores interned strings. It
        // runs again for each test with no shutdown between, so a repeated call has to return true
        // as well.
        ASSERT_TRUE(intern_init());
        dimension_empty_reset();
        dimension_key_set(0, OVERWORLD);
        dimension_key_set(2, NETHER);
        L = luaL_newstate();
        ASSERT_NE(L, nullptr);
        // The cases need the base and math libraries, and run() itself looks up the global
        // tostring.
        luaL_openlibs(L);
        const struct {
            const char *name;
            lua_CFunction fn;
        } functions[] = {
            {"pos", l_pos},           {"block", l_block},           {"block_in", l_block_in},
            {"column", l_column},     {"dim", l_dim},               {"orient", l_orient},
            {"orient_top", l_orient_top}, {"props_orient", l_props_orient}, {"seed", l_seed_get},
            {"layers", l_layers_get}, {"layers_push", l_layers_push}, {"color", l_color},
            {"phase", l_phase},       {"flag", l_flag},
        };
        for (const auto &f : functions) lua_register(L, f.name, f.fn);
    }
    void TearDown() override
    {
        lua_close(L);
        dimension_empty_reset();
    }

    // Runs a chunk; its results joined with "," through tostring, or
    // "error: message" when it raised.
    std::string run(const std::string &code)
    {
        // Values a test has already pushed stay below base and are neither joined into the result
        // nor removed.
        int base = lua_gettop(L);
        // A chunk that doesn't compile and one that raises both leave their message on top of the
        // stack, so one branch serves both. LUA_MULTRET keeps however many results the chunk
        // returns.
        if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
            // The text is copied into a std::string before the stack is cut, because Lua may free
            // the original once it is popped.
            std::string message = std::string("error: ") + lua_tostring(L, -1);
            lua_settop(L, base);
            return message;
        }
        std::string out;
        int top = lua_gettop(L);
        for (int i = base + 1; i <= top; i++) {
            // Goes through Lua's tostring because lua_tostring gives NULL for nil, booleans and
            // tables, and these must show as "nil" or "false". Index i stays valid, as the pushes
            // happen above top.
            lua_getglobal(L, "tostring");
            lua_pushvalue(L, i);
            lua_call(L, 1, 1);
            if (i > base + 1) out += ",";
            out += lua_tostring(L, -1);
            lua_pop(L, 1);
        }
        lua_settop(L, base);
        return out;
    }

    // One chunk and its whole joined result. Errors are compared in full too, so a changed message
    // fails the case.
    struct lua_case_t {
        const char *code;
        const char *expected;
    };
    // Takes the array by reference so that its length is deduced. A mismatch prints the chunk and
    // the remaining cases still run.
    template <size_t N> void check(const lua_case_t (&cases)[N])
    {
        for (const lua_case_t &c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
    }

    lua_State *L = nullptr;
};

// Block coordinates are rounded down, not towards zero: 1.5 gives 1, 2.9 gives 2 and -0.5 gives
// -1. Values without an int32_t cell, such as 1e300 or NaN, make the whole read fail.
TEST_F(ConsoleLua, PositionsReadInBothForms)
{
    // For a column, a named y may be missing but must be a number when present, so y = 'up' is
    // refused. In the array form z is the third element, and a nil in second place is refused.
    const lua_case_t cases[] = {
        {"return pos({x = 1.5, y = -0.5, z = 2})", "1.5,-0.5,2,9"},
        {"return pos({1.5, -0.5, 2})", "1.5,-0.5,2,9"},
        {"return block({x = 1.5, y = -0.5, z = 2})", "1,-1,2,9"},
        {"return block({1.5, -0.5, 2})", "1,-1,2,9"},
        {"return block({x = 1.5, y = -0.5, z = 2.9})", "1,-1,2,9"},
        {"return pos({x = '4', y = '5', z = 6})", "4,5,6,9"},   // Lua's number test takes numeric strings
        {"return pos({x = 'east', 1, 2, 3})", "1,2,3,9"},      // "x" is no number: array form
        {"return pos({x = 'east'})", "false"},
        {"return pos({x = 1, z = 3})", "false"},
        {"return pos({1, 2})", "false"},
        {"return pos({x = 1, y = {}, z = 3})", "false"},
        {"return pos('1,2,3')", "false"},
        {"return pos(nil)", "false"},
        {"return block({x = 1e300, y = 0, z = 0})", "false"},
        {"return block({x = 0/0, y = 0, z = 0})", "false"},
        {"return column({x = 1, z = 3})", "1,3,9"},
        {"return column({x = 1, y = 7, z = 3})", "1,3,9"},
        {"return column({x = 1, y = 'up', z = 3})", "false"},
        {"return column({1, 2, 3})", "1,3,9"},
        {"return column({1, nil, 3})", "false"},
    };
    check(cases);
}

// A missing dim leaves the caller's value, while a wrong one raises an error instead of returning
// false. A slot number is refused even when it is in use, as 2 is here: scripts name dimensions by
// key.
TEST_F(ConsoleLua, PositionDimensionIsLookedUpOrLeftAlone)
{
    // With block_in, a position without a dim passes for whichever dimension is asked for. The
    // mismatch error prints keys, and '?' for a slot without one, as with 5.
    const lua_case_t cases[] = {
        {"return pos({x = 1, y = 2, z = 3, dim = '" NETHER "'})", "1,2,3,2"},
        {"return pos({1, 2, 3, '" OVERWORLD "'})", "1,2,3,0"},
        {"return pos({x = 1, y = 2, z = 3})", "1,2,3,9"},
        {"return pos({x = 1, y = 2, z = 3, dim = 'base:world/dimensions/moon'})",
         "error: unknown dimension 'base:world/dimensions/moon'"},
        {"return pos({x = 1, y = 2, z = 3, dim = 2})",
         "error: pos.dim must be a dimension key (\"ns:world/dimensions/name\"), got a number"},
        {"return column({1, 2, 3, true})",
         "error: pos.dim must be a dimension key (\"ns:world/dimensions/name\"), got a boolean"},
        {"return block_in({x = 1, y = 2, z = 3, dim = '" NETHER "'}, 2)", "1,2,3"},
        {"return block_in({x = 1, y = 2, z = 3}, 2)", "1,2,3"},
        {"return block_in({x = 1, y = 2, z = 3, dim = '" NETHER "'}, 0)",
         "error: position is in dimension '" NETHER "', not '" OVERWORLD "'"},
        {"return block_in({x = 1, y = 2, z = 3, dim = '" NETHER "'}, 5)",
         "error: position is in dimension '" NETHER "', not '?'"},
    };
    check(cases);
}

// An absent argument and an explicit nil mean the same: the default 9 stays. Anything but a string
// that names a known key raises an error.
TEST_F(ConsoleLua, DimensionArgument)
{
    const lua_case_t cases[] = {
        {"return dim(0)", "9"},
        {"return dim(0, nil)", "9"},
        {"return dim(0, '" NETHER "')", "2"},
        {"return dim(0, 'base:world/dimensions/moon')", "error: unknown dimension 'base:world/dimensions/moon'"},
        {"return dim(0, 2)", "error: bad argument #2: a dimension key expected, got a number"},
        {"return dim(0, {})", "error: bad argument #2: a dimension key expected, got a table"},
    };
    check(cases);
}

TEST_F(ConsoleLua, PushedPositionAndDimensionUseKeys)
{
    console_lua_pos_push(L, 1.5, -2, 3, 2);
    lua_setglobal(L, "p");
    // Slot 7 has no key, so the pushed table has no dim field and q.dim reads as nil.
    console_lua_pos_push(L, 0, 0, 0, 7);
    lua_setglobal(L, "q");
    console_lua_dim_push(L, 0);
    console_lua_dim_push(L, 64);
    // lua_setglobal pops the top value, so the globals are set in reverse order of the pushes:
    // "none" takes the result for 64, which is past the table, and "d" the key of slot 0.
    lua_setglobal(L, "none");
    lua_setglobal(L, "d");
    EXPECT_EQ(run("return p.x, p.y, p.z, p.dim"), "1.5,-2,3," NETHER);
    EXPECT_EQ(run("return q.dim, d, none"), "nil," OVERWORLD ",nil");
    // A pushed position reads back as the same position and dimension.
    EXPECT_EQ(run("return pos(p)"), "1.5,-2,3,2");
}

// A Lua number is a double and exact only up to 2^53, so a 64-bit seed passes through scripts as
// text. The bits are read as signed: UINT64_MAX is "-1" and 2^63 is the lowest int64_t.
TEST_F(ConsoleLua, SeedsTravelAsSignedDecimalText)
{
    console_lua_seed_push(L, UINT64_MAX);
    EXPECT_STREQ(lua_tostring(L, -1), "-1");
    uint64_t seed = 0;
    ASSERT_TRUE(console_lua_seed_get(L, -1, &seed));
    EXPECT_EQ(seed, UINT64_MAX);
    // Valid text still gives false when there is nowhere to store the seed.
    EXPECT_FALSE(console_lua_seed_get(L, -1, nullptr));
    lua_pop(L, 1);

    console_lua_seed_push(L, 1ull << 63);
    EXPECT_STREQ(lua_tostring(L, -1), "-9223372036854775808");
    lua_pop(L, 1);

    // Text must be a whole signed decimal: a trailing letter fails, and so does
    // 9223372036854775808, one above the int64_t maximum. Numbers are cut towards zero, so -42.9
    // gives -42, and 1e19 is out of range.
    const lua_case_t cases[] = {
        {"return seed('12345678901234567')", "12345678901234567"},
        {"return seed('-1')", "-1"},
        {"return seed(42.9)", "42"},
        {"return seed(-42.9)", "-42"},
        {"return seed('42x')", "false"},
        {"return seed('')", "false"},
        {"return seed('9223372036854775808')", "false"},
        {"return seed(1e19)", "false"},
        {"return seed(0/0)", "false"},
        {"return seed(true)", "false"},
        {"return seed(nil)", "false"},
    };
    check(cases);
}

// The first turn id whose basis has this up (and this front, when given).
int first_turn(const int8_t up[3], const int8_t *front)
{
    // A cube has 24 turns: 6 directions for up, times 4 fronts at right angles to it. Without a
    // front, the lowest id with the wanted up wins.
    for (int id = 0; id < 24; id++) {
        int8_t x[3], u[3], f[3];
        orient_basis((uint8_t)id, x, u, f);
        if (u[0] == up[0] && u[1] == up[1] && u[2] == up[2] &&
            (!front || (f[0] == front[0] && f[1] == front[1] && f[2] == front[2])))
            return id;
    }
    return -1;
}

// The expected ids are searched through orient_basis instead of being written out, so the test
// holds the reader to the basis table and not to one numbering. With no front the reader must give
// the lowest matching id, and with no up it takes +y.
TEST_F(ConsoleLua, OrientationFromNumbersAndAxes)
{
    const int8_t down[3] = {0, -1, 0}, up_y[3] = {0, 1, 0}, plus_x[3] = {1, 0, 0}, minus_z[3] = {0, 0, -1};
    std::string down_id = std::to_string(first_turn(down, nullptr));
    std::string up_id = std::to_string(first_turn(up_y, nullptr));
    std::string x_front = std::to_string(first_turn(up_y, plus_x));
    std::string tilted = std::to_string(first_turn(plus_x, minus_z));
    // A failed search gives "-1", which is also what orient_top returns for a refusal, so a
    // missing id could otherwise pass as a match.
    ASSERT_NE(down_id, "-1");
    ASSERT_NE(tilted, "-1");

    const std::string up_error = "error: orientation.up: \"+x\"..\"-z\" or a { x, y, z } axis vector";
    const std::string front_error = "error: orientation.front: \"+x\"..\"-z\" or a { x, y, z } axis vector";
    // Uses std::string fields, unlike lua_case_t, because some expected texts are built at run
    // time. The cases also show that a front along the up axis is refused in both senses, +x and
    // -x.
    const struct {
        std::string code, expected;
    } cases[] = {
        {"return orient(0)", "0"},
        {"return orient(23)", "23"},
        {"return orient(24)", "error: orientation: a number must be a turn id 0..23"},
        {"return orient(2.5)", "error: orientation: a number must be a turn id 0..23"},
        {"return orient(-1)", "error: orientation: a number must be a turn id 0..23"},
        {"return orient({up = '-y'})", down_id},
        {"return orient({})", up_id},
        {"return orient({up = '+y', front = 'x'})", x_front},
        {"return orient({up = 'X', front = {z = -1}})", tilted},
        {"return orient({up = '+x', front = '+x'})", "error: orientation: front must be at right angles to up"},
        {"return orient({up = '+x', front = '-x'})", "error: orientation: front must be at right angles to up"},
        {"return orient({up = 'up'})", up_error},
        {"return orient({up = 1})", up_error},
        {"return orient({front = '++y'})", front_error},
        {"return orient('+y')", "false"},
        {"return orient(nil)", "false"},
        {"return orient_top({up = '-y'})", down_id},
        {"return orient_top(7)", "7"},
    };
    for (const auto &c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
}

TEST_F(ConsoleLua, DirectionsFromStringsAndTables)
{
    // Read as the "up" of an orientation: a valid direction gives the turn of
    // its axis, an invalid one raises the up error.
    const std::string invalid = "error: orientation.up: \"+x\"..\"-z\" or a { x, y, z } axis vector";
    // A table direction must be a unit vector along one axis. Components that are missing or not
    // numbers count as 0, so {y = 1, x = 'a'} is +y, while {} is the zero vector and invalid.
    const struct {
        const char *dir;
        const char *same_as; // NULL: invalid
    } cases[] = {
        {"{x = 0, y = 1, z = 0}", "'+y'"}, {"'y'", "'+y'"},   {"'+Y'", "'+y'"},
        {"{y = 1, x = 'a'}", "'+y'"},      {"{x = -1}", "'-x'"}, {"{z = 1}", "'+z'"},
        {"'-Z'", "{z = -1}"},
        {"{x = 1, y = 1}", NULL},          {"{x = 0.5}", NULL}, {"{x = 2}", NULL},
        {"{}", NULL},                      {"'++y'", NULL},     {"'xy'", NULL},
        {"''", NULL},                      {"'y '", NULL},      {"'+w'", NULL},
        {"true", NULL},
    };
    for (const auto &c : cases) {
        std::string got = run(std::string("return orient({up = ") + c.dir + "})");
        if (c.same_as) {
            EXPECT_EQ(got, run(std::string("return orient({up = ") + c.same_as + "})")) << c.dir;
            // Two identical error texts would satisfy the comparison above, so this makes sure
            // that the direction was really accepted.
            EXPECT_EQ(got.find("error"), std::string::npos) << c.dir;
        } else {
            EXPECT_EQ(got, invalid) << c.dir;
        }
    }

    // Pushing doesn't ask for an axis: this diagonal, which the reader would refuse, comes out
    // unchanged.
    const int8_t dir[3] = {-1, 0, 1};
    console_lua_dir_push(L, dir);
    lua_setglobal(L, "d");
    EXPECT_EQ(run("return d.x, d.y, d.z"), "-1,0,1");
}

// A missing field means turn 0, but a field of the wrong type raises an error, where orient() on a
// bare string just returns false. The table case compares the two readers inside Lua, hence
// "true".
TEST_F(ConsoleLua, PropsOrientationField)
{
    const lua_case_t cases[] = {
        {"return props_orient({})", "0"},
        {"return props_orient({orientation = 5})", "5"},
        {"return props_orient({orientation = {up = '+y', front = '+z'}}) == orient({up = '+y', front = '+z'})",
         "true"},
        {"return props_orient({orientation = 'north'})",
         "error: orientation: a turn id 0..23 or { up = dir, front = dir }"},
        {"return props_orient({orientation = 30})", "error: orientation: a number must be a turn id 0..23"},
    };
    check(cases);
}

TEST_F(ConsoleLua, PropsColourFallsBackToPaint)
{
    // Each hex digit takes four bits, red lowest, with 0x1000 added: "#0f0" is 0x1000 | 0xF0, or
    // 4336. The extra bit keeps a parsed colour apart from the 0 for no colour.
    const std::string green = std::to_string(0x1000 | (15 << 4));
    // A color that parses wins over paint; one that is malformed or not a string falls through to
    // it. Four characters are enough, so '#0f0trailing' is still green, while '#0f' is too short.
    const struct {
        std::string code, expected;
    } cases[] = {
        {"return color({color = '#zzz', paint = '#0f0'})", green},
        {"return color({color = '#0F0'})", green},
        {"return color({color = '#0f0', paint = '#f00'})", green},
        {"return color({color = '#0f0trailing'})", green},
        {"return color({color = 123, paint = '#0f0'})", green},
        {"return color({color = {}, paint = '#0f0'})", green},
        {"return color({color = '0f0'})", "0"},
        {"return color({color = '#0g0'})", "0"},
        {"return color({color = '#0f'})", "0"},
        {"return color({})", "0"},
        {"return color(nil)", "0"},
        {"return color({color = '#a52'})", std::to_string(0x1000 | 0xa | (5 << 4) | (2 << 8))},
    };
    for (const auto &c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
    EXPECT_EQ(console_lua_color_parse(nullptr), 0);
    EXPECT_EQ(console_lua_color_parse("#FFF"), 0x1FFF);
}

TEST_F(ConsoleLua, PropsTemperaturePhaseAndFlags)
{
    // The chunk leaves its table on top of the stack, where -1 finds it; each table is popped
    // before the next is loaded.
    luaL_dostring(L, "return {temperature = 20}");
    EXPECT_FLOAT_EQ(console_lua_props_temperature(L, -1), 293.15f);
    EXPECT_EQ(console_lua_props_temperature(L, -1), 20.0f + 273.15f);
    lua_pop(L, 1);
    luaL_dostring(L, "return {}");
    // A missing or non-numeric temperature gives 0, not 273.15, so it can't be confused with 0
    // degrees Celsius.
    EXPECT_EQ(console_lua_props_temperature(L, -1), 0.0f);
    lua_pop(L, 1);
    luaL_dostring(L, "return {temperature = 'hot'}");
    EXPECT_EQ(console_lua_props_temperature(L, -1), 0.0f);
    lua_pop(L, 1);

    // Case doesn't matter and the word needn't be complete: 'Lava' gives 1 like 'liquid', and 'G'
    // gives 2 like 'gas'. Flags follow Lua truth, in which 0 and the empty string count as true.
    const lua_case_t cases[] = {
        {"return phase({phase = 'liquid'})", "1"}, {"return phase({phase = 'Lava'})", "1"},
        {"return phase({phase = 'gas'})", "2"},    {"return phase({phase = 'G'})", "2"},
        {"return phase({phase = 'solid'})", "0"},  {"return phase({phase = ''})", "0"},
        {"return phase({phase = 1})", "0"},        {"return phase({phase = true})", "0"},
        {"return phase({})", "0"},
        {"return flag({lit = 0}, 'lit')", "true"}, {"return flag({lit = false}, 'lit')", "false"},
        {"return flag({}, 'lit')", "false"},       {"return flag({lit = ''}, 'lit')", "true"},
    };
    check(cases);
}

TEST_F(ConsoleLua, LayerAmounts)
{
    // Layers are stored in sixteenths, so 48 is 3 and 1 is 0.0625. The reader takes whole layers
    // up to 268435455, as 16 times that still fits a uint32_t and one more gives 2^32. LuaJIT has
    // no math.type, so the first case falls back to comparing with math.floor.
    const lua_case_t cases[] = {
        {"local v = layers_push(48) return v, math.type and math.type(v) or (v == math.floor(v))", "3,true"},
        {"return layers_push(40)", "2.5"},
        {"return layers_push(1)", "0.0625"},
        {"return layers_push(0)", "0"},
        {"return layers(268435455)", "4294967280"},
        {"return layers(3)", "48"},
        {"return layers(0)", "0"},
        {"return layers(268435456)", "false"},
        {"return layers(-1)", "false"},
        {"return layers(1.5)", "false"},
        {"return layers('3')", "false"},
        {"return layers(0/0)", "false"},
        {"return layers(nil)", "false"},
    };
    check(cases);
}

// Doesn't use the fixture, since each session brings its own Lua state. Events start before the
// console and stop after it, and the sessions are destroyed while the console is still up.
TEST(ConsoleLuaSession, OnlyInlineSessionStatesAreInline)
{
    ASSERT_NE(events_init(), nullptr);
    ASSERT_NE(console_init(), nullptr);
    console_session_t *inline_session = console_session_create_inline("UI");
    console_session_t *threaded = console_session_create("worker");
    ASSERT_NE(inline_session, nullptr);
    ASSERT_NE(threaded, nullptr);
    // The state is used only between lock and unlock, as the other session is a threaded one.
    lua_State *state = console_session_state_lock(inline_session);
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(console_lua_session_inline(state));
    console_session_state_unlock(inline_session);
    state = console_session_state_lock(threaded);
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(console_lua_session_inline(state));
    console_session_state_unlock(threaded);
    console_session_destroy(threaded);
    console_session_destroy(inline_session);
    console_shutdown();
    events_shutdown();

    // A state that belongs to no session counts as not inline, and so does a null state.
    lua_State *bare = luaL_newstate();
    EXPECT_FALSE(console_lua_session_inline(bare));
    lua_close(bare);
    EXPECT_FALSE(console_lua_session_inline(nullptr));
}

} // namespace
