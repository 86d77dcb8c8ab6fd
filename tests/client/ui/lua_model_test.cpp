// Window model access on a real UI Lua session: paths, row scopes, readers
// and writers, conditions, array pushes, JSON seeds and dumps, and what every
// call answers without a window table.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "engine/console.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/platform.h"
#include "ui/ui_lua.h"
#include "ui/ui_model.h"

namespace {

const uint64_t kWin = 7;

class UiLuaModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(console_init(), nullptr);
        // The window table has to exist before the seed, which answers false without one. The
        // members are picked for edge cases: count is 0 and name is empty, numstr is a number held
        // as text, and obj has the string key "2", which is not an array index.
        ui_lua_window_open(kWin, "test:ui/model", nullptr, nullptr);
        ASSERT_TRUE(ui_lua_model_seed(kWin, R"({"items": [{"name": "first"}, {"name": "second", "n": 2}],
            "label": "top", "count": 0, "name": "", "busy": true, "n": 3, "s": "abc", "half": 2.5,
            "on": true, "obj": {"2": "two", "a": {"b": "deep"}}, "numstr": "4.5"})"));
    }
    void TearDown() override
    {
        // Taken down in the reverse order of SetUp, so the Lua session goes while the services it
        // was started on are still up.
        ui_lua_shutdown();
        console_shutdown();
        events_shutdown();
        intern_shutdown();
    }

    // "<nil>" tells an absent value from an empty string, which comes back as "".
    std::string str(const char *path, bool *ok = nullptr)
    {
        char buffer[64];
        bool got = ui_lua_bind_string(kWin, path, buffer, sizeof buffer);
        if (ok)
            *ok = got;
        return got ? std::string(buffer) : std::string("<nil>");
    }

    // The model as parsed JSON.
    json_doc_t dump()
    {
        std::vector<char> text(1 << 16);
        EXPECT_TRUE(ui_lua_model_dump(kWin, text.data(), text.size()));
        json_doc_t doc;
        EXPECT_TRUE(json_parse(&doc, text.data(), strlen(text.data()), nullptr, nullptr)) << text.data();
        return doc;
    }

    // Runs Lua in the session with the window table as `win`.
    void lua(const char *code)
    {
        lua_State *L = _ui_lua_lock();
        ASSERT_NE(L, nullptr);
        // The stack goes back to this height at the end, which also drops an error message that
        // pcall left.
        int top = lua_gettop(L);
        // The prefix turns the chunk's one argument, the window table pushed below, into the local
        // win.
        ASSERT_EQ(luaL_loadstring(L, (std::string("local win = ...; ") + code).c_str()), 0);
        ASSERT_TRUE(_ui_lua_window_push(L, kWin));
        EXPECT_EQ(lua_pcall(L, 1, 0, 0), 0) << lua_tostring(L, -1);
        lua_settop(L, top);
        _ui_lua_unlock();
    }
};

TEST_F(UiLuaModel, PathsReadFieldsIndicesAndStringKeysAndRejectMalformedSteps)
{
    struct {
        // "$." starts at the innermost row and "$$." at the model; with no row pushed both read
        // the model. Brackets take an array index counted from 1 and a dotted step takes a string
        // key, so $.obj.2 finds the member "2". Absent values and malformed paths give the same
        // "<nil>".
        const char *path;
        const char *want;
    } cases[] = {
        {"$.items[2].name", "second"},
        {"$$.items[1].name", "first"},
        {"$.obj.2", "two"},
        {"$.obj.a.b", "deep"},
        {"$.label", "top"},
        {"$.items[3].name", "<nil>"},
        {"$.a..b", "<nil>"},
        {"$.x[", "<nil>"},
        {"$.items[]", "<nil>"},
        {"$.items[1", "<nil>"},
        {"$.items[x]", "<nil>"},
        {"$.label.more", "<nil>"},
        {"$label", "<nil>"},
        {"label", "<nil>"},
        {"$.", "<nil>"},
        {"$.0123456789012345678901234567890123456789012345678901234567890123", "<nil>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str(c.path), c.want) << c.path;
    EXPECT_EQ(ui_lua_bind_length(kWin, "$.items"), 2u);
    EXPECT_EQ(ui_lua_bind_length(kWin, "$"), 0u);
    EXPECT_EQ(ui_lua_bind_length(kWin, "$.label"), 0u);
}

TEST_F(UiLuaModel, ReadersConvertNumbersBooleansAndNumericStrings)
{
    bool ok = false;
    EXPECT_EQ(str("$.n", &ok), "3");
    EXPECT_TRUE(ok);
    EXPECT_EQ(str("$.half"), "2.50");
    EXPECT_EQ(str("$.on"), "true");
    EXPECT_EQ(str("$.obj", &ok), "<nil>");
    EXPECT_FALSE(ok);

    double number = -1;
    EXPECT_TRUE(ui_lua_bind_number(kWin, "$.numstr", &number));
    EXPECT_DOUBLE_EQ(number, 4.5);
    EXPECT_TRUE(ui_lua_bind_number(kWin, "$.on", &number));
    EXPECT_DOUBLE_EQ(number, 1.0);
    // Set again because the read above left 1 here; the failed read must not touch it.
    number = -1;
    EXPECT_FALSE(ui_lua_bind_number(kWin, "$.s", &number));
    EXPECT_DOUBLE_EQ(number, -1.0);

    bool value = false;
    EXPECT_TRUE(ui_lua_bind_bool(kWin, "$.count", &value));
    EXPECT_TRUE(value); // 0 is true in Lua
    // The empty string is true here as well, unlike in ui_lua_when, where "$.name" is false.
    EXPECT_TRUE(ui_lua_bind_bool(kWin, "$.name", &value));
    EXPECT_TRUE(value);
    EXPECT_FALSE(ui_lua_bind_bool(kWin, "$.missing", &value));
    // Unlike the number reader, this one does write on failure: value was true just before.
    EXPECT_FALSE(value);
}

TEST_F(UiLuaModel, ScopesReadTheRowAndSeventeenthScopeIsIgnored)
{
    ui_lua_scope_push(kWin, "$.items", 2);
    EXPECT_EQ(str("$.name"), "second");
    EXPECT_EQ(str("$$.label"), "top");
    // A name the row lacks is not looked up in the model, hence "<nil>" and not "top".
    EXPECT_EQ(str("$.label"), "<nil>");
    ui_lua_scope_pop();
    EXPECT_EQ(str("$.label"), "top");

    // Sixteen nested scopes: the first row, then fifteen of the second.
    ui_lua_scope_push(kWin, "$.items", 1);
    // The list has to be named from the model with "$$", because "$.items" would look inside the
    // row, which has no such member.
    for (int i = 1; i < UI_MODEL_SCOPES_MAX; i++)
        ui_lua_scope_push(kWin, "$$.items", 2);
    EXPECT_EQ(str("$.name"), "second");
    ui_lua_scope_push(kWin, "$$.items", 1); // the seventeenth: ignored
    EXPECT_EQ(str("$.name"), "second");
    // The ignored push still needs its pop, and that pop must not take a real scope away. If it
    // did, the fifteen pops below would also drop the first row, and the name read after them
    // would be "" instead of "first".
    ui_lua_scope_pop();
    EXPECT_EQ(str("$.name"), "second");
    for (int i = 1; i < UI_MODEL_SCOPES_MAX; i++)
        ui_lua_scope_pop();
    EXPECT_EQ(str("$.name"), "first");
    ui_lua_scope_pop();
    EXPECT_EQ(str("$.name"), "");
    ui_lua_scope_pop(); // unbalanced: no effect
    EXPECT_EQ(str("$.label"), "top");
}

TEST_F(UiLuaModel, ArrayEachVisitsElementsAndReadsTypedFields)
{
    struct seen_t {
        std::vector<std::string> names;
        std::vector<double> numbers;
        std::vector<uint32_t> indices;
    } seen;
    uint32_t n = ui_lua_array_each(
        kWin, "$.items",
        [](void *user, uint32_t index, const ui_lua_element_t *element) {
            seen_t *s = static_cast<seen_t *>(user);
            char text[16];
            double number = -1;
            // Indices count from 0 here, though paths count the same rows from 1.
            s->indices.push_back(index);
            s->names.push_back(ui_lua_element_string(element, "name", text, sizeof text) ? text : "<none>");
            s->numbers.push_back(ui_lua_element_number(element, "n", &number) ? number : -1);
            // Numbers are not strings here.
            EXPECT_FALSE(ui_lua_element_string(element, "n", text, sizeof text));
        },
        &seen);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(seen.indices, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(seen.names, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(seen.numbers, (std::vector<double>{-1, 2}));
    EXPECT_EQ(ui_lua_array_each(kWin, "$.label", nullptr, nullptr), 0u);
}

TEST_F(UiLuaModel, WritersSetIntoExistingTablesOnly)
{
    ui_lua_bind_set_string(kWin, "$.items[1].name", "renamed");
    ui_lua_bind_set_number(kWin, "$$.fresh", 1.25);
    ui_lua_bind_set_bool(kWin, "$.obj.flag", true);
    // Null is stored as an empty text and does not remove the key, so the read below gives "" and
    // not "<nil>".
    ui_lua_bind_set_string(kWin, "$.obj.none", nullptr);
    // A writer neither creates a missing table on the way nor turns the string in label into one;
    // "$" and "$." name no field to set.
    ui_lua_bind_set_string(kWin, "$.nowhere.x", "dropped");
    ui_lua_bind_set_string(kWin, "$.label.x", "dropped");
    ui_lua_bind_set_string(kWin, "$", "dropped");
    ui_lua_bind_set_string(kWin, "$.", "dropped");
    EXPECT_EQ(str("$.items[1].name"), "renamed");
    EXPECT_EQ(str("$.fresh"), "1.25");
    EXPECT_EQ(str("$.obj.flag"), "true");
    EXPECT_EQ(str("$.obj.none"), "");
    EXPECT_EQ(str("$.nowhere"), "<nil>");
    EXPECT_EQ(str("$.label"), "top");
    // Inside a row "$." writes the row.
    ui_lua_scope_push(kWin, "$.items", 2);
    ui_lua_bind_set_string(kWin, "$.name", "row");
    ui_lua_scope_pop();
    EXPECT_EQ(str("$.items[2].name"), "row");
}

TEST_F(UiLuaModel, ConditionsFollowTheirTokens)
{
    const std::string long_token = "$.s == '" + std::string(100, 'x') + "'";
    struct {
        // An operand alone is judged by itself: the number 0 is true, an empty text or a missing
        // value false. In a comparison the first three tokens are left side, operator and right
        // side, and the rest is ignored. "$.numstr > 4" compares 4.5 with 4 and holds, while "$.n
        // >= abc" has no number on the right and is false. An unknown operator or a missing right
        // side is false too. A bare word such as abd counts as text.
        const char *condition;
        bool want;
    } cases[] = {
        {nullptr, true},
        {"", true},
        {"   ", true},
        {"$.count", true},
        {"$.name", false},
        {"$.missing", false},
        {"not $.busy", false},
        {"not $.missing", true},
        {"not", false},
        {"not $.a $.b", true},
        {"$.n >= 3", true},
        {"$.n > 3", false},
        {"$.n < 4", true},
        {"$.n <= 2", false},
        {"$.numstr > 4", true},
        {"$.s == 'abc'", true},
        {"$.s == \"abc\"", true},
        {"$.s != 'abc'", false},
        {"$.s ~= abd", true},
        {"$.n >= abc", false},
        {"$.n == 3", true},
        {"$.on == true", true},
        {"$.missing == nil", true},
        {"$.n", true},
        {"$.n ==", false},
        {"$.n <> 3", false},
        {"$.n == 3 trailing words", true},
        {"'quoted text' == 'quoted text'", true},
        {"0", true},
        {"''", false},
        {"$.items[2].name == second", true},
        {long_token.c_str(), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ui_lua_when(kWin, c.condition), c.want) << (c.condition ? c.condition : "(null)");
}

TEST_F(UiLuaModel, ArrayPushKeepsTheLastRowsAndCountsRevisions)
{
    const char *names[] = {"text", "colour"};
    for (int i = 1; i <= 4; i++) {
        std::string text = "line " + std::to_string(i);
        const char *values[] = {text.c_str(), nullptr};
        EXPECT_TRUE(ui_lua_model_array_push(kWin, "$.log", names, values, 2, 3));
        double rev = 0;
        EXPECT_TRUE(ui_lua_bind_number(kWin, "$.log_rev", &rev));
        EXPECT_EQ(rev, i);
    }
    EXPECT_EQ(ui_lua_bind_length(kWin, "$.log"), 3u);
    EXPECT_EQ(str("$.log[1].text"), "line 2");
    EXPECT_EQ(str("$.log[3].text"), "line 4");
    EXPECT_EQ(str("$.log[3].colour"), "");
    EXPECT_EQ(str("$.log[4].text"), "<nil>");
    // Only top-level keys.
    for (const char *bad : {"$.log.x", "$.items[1]", "$$.log", "log", "$."})
        EXPECT_FALSE(ui_lua_model_array_push(kWin, bad, names, names, 2, 0)) << bad;
    // A key that is no table becomes one.
    EXPECT_TRUE(ui_lua_model_array_push(kWin, "$.label", names, names, 1, 0));
    // A limit of 0 does not empty the array: this row was pushed with 0 and is still there.
    EXPECT_EQ(str("$.label[1].text"), "text");
}

TEST_F(UiLuaModel, SeedsMergeMembersNullRemovesAndNullElementsBecomeFalse)
{
    EXPECT_TRUE(ui_lua_model_seed(kWin, R"({"a": [1, null, 2], "label": null, "nested": {"x": null, "y": 1}})"));
    // A null in an array becomes false, because a nil would leave a hole in the Lua sequence and
    // make its length unreliable. The 2 keeps its place at index 3.
    EXPECT_EQ(ui_lua_bind_length(kWin, "$.a"), 3u);
    bool value = true;
    EXPECT_TRUE(ui_lua_bind_bool(kWin, "$.a[2]", &value));
    EXPECT_FALSE(value);
    EXPECT_EQ(str("$.a[3]"), "2");
    EXPECT_EQ(str("$.label"), "<nil>");
    EXPECT_EQ(str("$.s"), "abc"); // other keys stay
    EXPECT_EQ(str("$.nested.y"), "1");
    EXPECT_TRUE(ui_lua_model_set_json(kWin, R"({"a": null})"));
    EXPECT_EQ(str("$.a"), "<nil>");
    for (const char *bad : {"[1, 2]", "\"text\"", "{", "{\"a\": 1,}", "", "null"})
        EXPECT_FALSE(ui_lua_model_seed(kWin, bad)) << bad;
    EXPECT_FALSE(ui_lua_model_seed(kWin, nullptr));
    EXPECT_EQ(str("$.s"), "abc");
}

TEST_F(UiLuaModel, LuaToJsonWritesSequencesSkipsUnderscoreKeysAndCutsDepth)
{
    // Twenty nested tables go deeper than the writer follows. The function in f has no JSON form
    // and comes out as null, while the number key 5 is left out of an object whose other keys are
    // strings.
    lua("win.model = {list = {1, 'two', true}, _hidden = 1, obj = {_x = 1, y = false, [5] = 'n', f = print}, "
        "empty = {}} "
        "local t = win.model for i = 1, 20 do t.next = {} t = t.next end");
    json_doc_t doc = dump();
    ASSERT_TRUE(doc.IsObject());
    ASSERT_TRUE(doc["list"].IsArray());
    EXPECT_EQ(doc["list"].Size(), 3u);
    EXPECT_DOUBLE_EQ(doc["list"][0].GetDouble(), 1.0);
    EXPECT_STREQ(doc["list"][1].GetString(), "two");
    EXPECT_TRUE(doc["list"][2].GetBool());
    EXPECT_FALSE(doc.HasMember("_hidden"));
    ASSERT_TRUE(doc["obj"].IsObject());
    EXPECT_EQ(doc["obj"].MemberCount(), 2u); // y and f; _x and the number key skipped
    EXPECT_FALSE(doc["obj"]["y"].GetBool());
    EXPECT_TRUE(doc["obj"]["f"].IsNull());
    // An empty table could be a list or an object; the writer picks the object.
    EXPECT_TRUE(doc["empty"].IsObject());
    // The model is depth 0, so the 16th "next" is the last object; the 17th is null.
    const json_value_t *v = &doc;
    int depth = 0;
    // IsObject is asked first because HasMember needs an object; the walk ends at the null that
    // stands for the cut-off rest.
    while (v->IsObject() && v->HasMember("next")) {
        v = &(*v)["next"];
        depth++;
    }
    EXPECT_EQ(depth, 17);
    EXPECT_TRUE(v->IsNull());

    // Compact text of a table on the stack.
    lua_State *L = _ui_lua_lock();
    ASSERT_NE(L, nullptr);
    ASSERT_EQ(luaL_dostring(L, "return {a = {1, 2}, b = 'x'}, 5"), 0);
    // -2 is the table and -1 the number 5. The calls must leave the stack as it was, or the next
    // index and the pop would be off.
    char *text = ui_lua_json_from_table_alloc(L, -2);
    EXPECT_EQ(ui_lua_json_from_table_alloc(L, -1), nullptr);
    lua_pop(L, 2);
    _ui_lua_unlock();
    ASSERT_NE(text, nullptr);
    json_doc_t compact;
    ASSERT_TRUE(json_parse(&compact, text, strlen(text), nullptr, nullptr));
    EXPECT_EQ(std::string(text).find('\n'), std::string::npos);
    EXPECT_EQ(compact["a"].Size(), 2u);
    EXPECT_STREQ(compact["b"].GetString(), "x");
    // The text belongs to the caller: it is read after the table has been popped and the session
    // unlocked, and freed here.
    mem_free(text);
}

TEST_F(UiLuaModel, WithoutAWindowTableEveryCallAnswersNothing)
{
    const uint64_t none = 99;
    // Filled beforehand to show that a failed read empties the buffer and leaves no old text.
    char text[16] = "stale";
    EXPECT_FALSE(ui_lua_bind_string(none, "$.label", text, sizeof text));
    EXPECT_STREQ(text, "");
    double number = 5;
    EXPECT_FALSE(ui_lua_bind_number(none, "$.n", &number));
    EXPECT_EQ(ui_lua_bind_length(none, "$.items"), 0u);
    EXPECT_FALSE(ui_lua_when(none, "$.n"));
    EXPECT_TRUE(ui_lua_when(none, ""));
    EXPECT_FALSE(ui_lua_model_seed(none, "{\"a\": 1}"));
    EXPECT_FALSE(ui_lua_model_dump(none, text, sizeof text));
    EXPECT_FALSE(ui_lua_action(none, "print(1)", nullptr));
    ui_lua_bind_set_string(none, "$.a", "b");
    // Scopes stay paired without a table.
    ui_lua_scope_push(none, "$.items", 1);
    // The row pushed for window 99 also governs this read of window 7, so "$." finds nothing until
    // the pop, which takes no window handle.
    EXPECT_EQ(str("$.label"), "<nil>");
    ui_lua_scope_pop();
    EXPECT_EQ(str("$.label"), "top");
    // A closed window's table is gone.
    ui_lua_window_close(kWin);
    EXPECT_EQ(str("$.label"), "<nil>");
}

} // namespace
