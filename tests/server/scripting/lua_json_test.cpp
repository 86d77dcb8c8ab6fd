// Lua <-> JSON conversion on a real LuaJIT state: which tables become arrays,
// how numbers are written, and the depth bounds of both directions.
#include <gtest/gtest.h>

#include <string>

#include "engine/json.h"
#include "engine/platform.h"
#include "server/scripting/lua_json.h"

namespace {

class LuaJson : public testing::Test {
protected:
    lua_State *L = nullptr;
    void SetUp() override
    {
        L = luaL_newstate();
        ASSERT_NE(L, nullptr);
        luaL_openlibs(L);
    }
    void TearDown() override { lua_close(L); }

    // Pushes the value of a Lua expression.
    void eval(const std::string &expression)
    {
        ASSERT_EQ(luaL_dostring(L, ("return " + expression).c_str()), 0) << lua_tostring(L, -1);
    }

    // The compact JSON text of the value on top (popped); "<none>" when no
    // value was made or the text could not be written.
    std::string text_of_top(bool *nonfinite = nullptr)
    {
        json_doc_t document;
        int top = lua_gettop(L);
        json_value_t *value = lua_json_from(L, -1, &document, nonfinite);
        EXPECT_EQ(lua_gettop(L), top);
        lua_pop(L, 1);
        if (!value)
            return "<none>";
        std::string out;
        return json_write(value, 0, &out) ? out : "<none>";
    }

    // Pushes the Lua form of a JSON text.
    void push_text(const std::string &text)
    {
        json_doc_t document;
        ASSERT_TRUE(json_parse(&document, text.data(), text.size(), nullptr, nullptr)) << text;
        int top = lua_gettop(L);
        lua_json_push(L, &document);
        ASSERT_EQ(lua_gettop(L), top + 1);
    }
};

TEST_F(LuaJson, LuaValuesBecomeTheirJsonForms)
{
    struct case_t {
        const char *lua;
        const char *json;
    } cases[] = {
        {"{1, 2, 3}", "[1,2,3]"},
        {"{1, 2, 3, x = 'y'}", "{\"x\":\"y\"}"},
        {"{[5] = 1}", "{}"},
        {"{}", "{}"},
        {"3.0", "3"},
        {"0.5", "0.5"},
        {"-2^53", "-9007199254740992"},
        {"true", "true"},
        {"nil", "null"},
        {"'a\\0b'", "\"a\""},
        {"{f = function() end}", "{\"f\":null}"},
        {"{co = coroutine.create(function() end)}", "{\"co\":null}"},
        {"{{a = 1}}", "[{\"a\":1}]"},
    };
    for (const case_t &c : cases) {
        eval(c.lua);
        EXPECT_EQ(text_of_top(), c.json) << c.lua;
    }
}

TEST_F(LuaJson, NonFiniteNumbersAreWrittenAsNullAndReported)
{
    const char *cases[] = {"0/0", "1/0", "{a = -1/0}", "{1, 0/0}"};
    const char *expected[] = {"null", "null", "{\"a\":null}", "[1,null]"};
    for (size_t i = 0; i < 4; i++) {
        eval(cases[i]);
        bool nonfinite = false;
        EXPECT_EQ(text_of_top(&nonfinite), expected[i]) << cases[i];
        EXPECT_TRUE(nonfinite) << cases[i];
    }
    eval("{a = 1.5}");
    bool nonfinite = false;
    text_of_top(&nonfinite);
    EXPECT_FALSE(nonfinite);
}

TEST_F(LuaJson, ValueAtDepthSeventeenBecomesNull)
{
    // 18 nested tables: the innermost sits at depth 17.
    eval("(function() local t = {} for i = 1, 17 do t = {t} end return t end)()");
    std::string expected = std::string(17, '[') + "null" + std::string(17, ']');
    EXPECT_EQ(text_of_top(), expected);
    // 17 nested tables with an empty innermost one still fit.
    eval("(function() local t = {} for i = 1, 16 do t = {t} end return t end)()");
    EXPECT_EQ(text_of_top(), std::string(16, '[') + "{}" + std::string(16, ']'));
}

TEST_F(LuaJson, JsonTextsComeBackThroughLua)
{
    struct case_t {
        const char *in;
        const char *out;
    } cases[] = {
        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {"[1,2,3]", "[1,2,3]"},
        {"[]", "{}"},
        {"3.0", "3"},
        {"0.25", "0.25"},
        {"18446744073709551615", "-1"},
        {"{\"a\":[1,{\"b\":null}]}", "{\"a\":[1,{}]}"},
        {"\"text\"", "\"text\""},
        {"null", "null"},
    };
    for (const case_t &c : cases) {
        push_text(c.in);
        EXPECT_EQ(text_of_top(), c.out) << c.in;
    }
}

TEST_F(LuaJson, DeepJsonIsCutAtSixtyFourLevels)
{
    // Built by hand: the parser refuses such depth, a document need not.
    json_doc_t document;
    json_value_t *inner = &document;
    document.SetArray();
    for (int i = 1; i < 10000; i++) {
        json_value_t child(rapidjson::kArrayType);
        inner->PushBack(child, document.GetAllocator());
        inner = &(*inner)[0];
    }
    lua_json_push(L, &document);
    lua_setglobal(L, "deep");
    eval("(function() local n, t = 0, deep while type(t) == 'table' do n = n + 1 t = t[1] end return n end)()");
    EXPECT_EQ(lua_tonumber(L, -1), LUA_JSON_READ_DEPTH);
    lua_pop(L, 1);
}

TEST_F(LuaJson, NullAndMissingArgumentsAreHarmless)
{
    int top = lua_gettop(L);
    lua_json_push(L, nullptr);
    EXPECT_TRUE(lua_isnil(L, -1));
    EXPECT_EQ(lua_json_from(L, -1, nullptr), nullptr);
    lua_pop(L, 1);
    EXPECT_EQ(lua_gettop(L), top);
}

} // namespace
