// Lua <-> JSON conversion: tables with keys exactly 1..n become arrays, other
// tables objects of their string keys; whole numbers that fit 64 bits become
// integers. Both directions are depth-bounded recursions.
#include "server/scripting/lua_json.h"

#include <cmath>
#include <cstring>
#include <new>

#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>

#include "engine/platform.h"

// Turns Lua values into rapidjson values and back, and writes JSON text that it checks for UTF-8.
// lua_json_from makes one value in the document's pool and fills it through _lj_from, which calls
// itself for nested tables; lua_json_push goes the other way through _lj_push. Both walks count
// depth from 0 at the outermost value and ask Lua for stack room before they enter a table. The
// values built belong to the document's allocator, so they must not outlive the document.
static json_value_t *_lj_new(json_doc_t *document)
{
    void *memory = document->GetAllocator().Malloc(sizeof(json_value_t));
    return memory ? new (memory) json_value_t() : nullptr;
}

// Whether every key of the table at idx is a number from 1 to n.
static bool _lj_is_array(lua_State *L, int idx, size_t n)
{
    bool array = true;
    lua_pushnil(L);
    // The walk runs to the end even after a mismatch: lua_next removes the last key itself, and
    // leaving early would strand that key on the stack.
    while (lua_next(L, idx) != 0) {
        lua_pop(L, 1);
        if (array) {
            if (lua_type(L, -1) != LUA_TNUMBER) {
                array = false;
            } else {
                lua_Number k = lua_tonumber(L, -1);
                // Holes pass: with n = 3, the keys 1 and 3 alone still make an array, and the nil
                // read at 2 is written as null.
                if (!(k >= 1 && k <= (lua_Number)n && k == std::floor(k)))
                    array = false;
            }
        }
    }
    return array;
}

static bool _lj_from(lua_State *L, int idx, json_doc_t *document, json_value_t *out, int depth, bool *nonfinite)
{
    json_allocator_t &alc = document->GetAllocator();
    // The test comes before the type switch, so at depth 17 even a plain number is written as
    // null.
    if (depth >= LUA_JSON_WRITE_DEPTH) {
        out->SetNull();
        return true;
    }
    switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN:
        out->SetBool(lua_toboolean(L, idx) != 0);
        return true;
    case LUA_TNUMBER: {
        lua_Number n = lua_tonumber(L, idx);
        if (!std::isfinite(n)) {
            // The flag is set here but never cleared, so the caller has to start it at false.
            if (nonfinite)
                *nonfinite = true;
            out->SetNull();
        } else if (n >= -9223372036854775808.0 && n < 9223372036854775808.0 && n == (lua_Number)(int64_t)n) {
            // The range test keeps the cast defined: 3.0 becomes 3, while 2.5 and 2^63 stay
            // doubles.
            out->SetInt64((int64_t)n);
        } else {
            out->SetDouble(n);
        }
        return true;
    }
    case LUA_TSTRING: {
        const char *s = lua_tostring(L, idx);
        // strlen ends the text at the first zero byte, even if the Lua string goes on.
        out->SetString(s, (rapidjson::SizeType)strlen(s), alc);
        return true;
    }
    case LUA_TTABLE:
        break;
    default:
        out->SetNull();
        return true;
    }
    if (!lua_checkstack(L, 4)) {
        out->SetNull();
        return true;
    }
    size_t n = lua_objlen(L, idx);
    // An empty table has n = 0 and therefore becomes an object.
    if (n > 0 && _lj_is_array(L, idx, n)) {
        out->SetArray();
        bool ok = true;
        for (size_t i = 1; i <= n; i++) {
            lua_rawgeti(L, idx, (int)i);
            json_value_t element;
            if (_lj_from(L, lua_gettop(L), document, &element, depth + 1, nonfinite)) {
                out->PushBack(element, alc);
                if (out->Size() != i)
                    ok = false;
            }
            lua_pop(L, 1);
        }
        return ok;
    }
    out->SetObject();
    bool ok = true;
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
        // lua_tostring on a number key would change it and break lua_next.
        if (lua_type(L, -2) == LUA_TSTRING) {
            json_value_t value;
            if (_lj_from(L, lua_gettop(L), document, &value, depth + 1, nonfinite)) {
                size_t length = 0;
                const char *key = lua_tolstring(L, -2, &length);
                json_value_t name(key, (rapidjson::SizeType)strnlen(key, length), alc);
                size_t before = out->MemberCount();
                out->AddMember(name, value, alc);
                if (out->MemberCount() == before)
                    ok = false;
            }
        }
        // Only the value is popped, as lua_next needs the key to go on. Entries without a string
        // key are dropped: {1, 2, x = 3} keeps only x.
        lua_pop(L, 1);
    }
    return ok;
}

json_alc_t *lua_json_alc(void)
{
    return &g_json_alc;
}

json_value_t *lua_json_from(lua_State *L, int idx, json_doc_t *document, bool *nonfinite)
{
    if (!L || !document)
        return nullptr;
    int top = lua_gettop(L);
    // The recursion pushes values, which would shift a relative index; with five values on the
    // stack, -1 becomes 5. Pseudo-indices stay as they are.
    int absolute = idx < 0 && idx > LUA_REGISTRYINDEX ? top + idx + 1 : idx;
    json_value_t *value = _lj_new(document);
    bool ok = value && _lj_from(L, absolute, document, value, 0, nonfinite);
    lua_settop(L, top);
    return ok ? value : nullptr;
}

namespace {
// Validate copies what it reads to an output stream; this one discards it.
struct _lj_sink_t {
    void Put(char) {}
};
} // namespace

static bool _lj_utf8(const char *text, size_t length)
{
    rapidjson::MemoryStream in(text, length);
    _lj_sink_t sink;
    // At its end the stream yields zero, which is no continuation byte, so a sequence cut short
    // there fails.
    while (in.Tell() < length)
        if (!rapidjson::UTF8<>::Validate(in, sink))
            return false;
    return true;
}

char *lua_json_text_alloc(const json_value_t *value, size_t *length)
{
    size_t n = 0;
    char *text = value ? json_write_alloc(value, 0, &n) : nullptr;
    if (text && !_lj_utf8(text, n)) {
        mem_free(text);
        text = nullptr;
    }
    if (length)
        *length = text ? n : 0;
    return text;
}

static void _lj_push(lua_State *L, const json_value_t *value, int depth)
{
    // Room for a table, a key and a value.
    if (!value || depth >= LUA_JSON_READ_DEPTH || !lua_checkstack(L, 3)) {
        lua_pushnil(L);
        return;
    }
    switch (value->GetType()) {
    case rapidjson::kTrueType:
        lua_pushboolean(L, 1);
        return;
    case rapidjson::kFalseType:
        lua_pushboolean(L, 0);
        return;
    case rapidjson::kStringType:
        lua_pushlstring(L, value->GetString(), value->GetStringLength());
        return;
    case rapidjson::kNumberType:
        if (value->IsInt64())
            lua_pushnumber(L, (lua_Number)value->GetInt64());
        else if (value->IsUint64())
            lua_pushnumber(L, (lua_Number)(int64_t)value->GetUint64());
        else
            lua_pushnumber(L, value->GetDouble());
        return;
    case rapidjson::kArrayType: {
        lua_createtable(L, (int)value->Size(), 0);
        int i = 1;
        // The index advances past nulls too: [1, null, 3] fills 1 and 3 and leaves 2 nil.
        for (const json_value_t &element : value->GetArray()) {
            _lj_push(L, &element, depth + 1);
            lua_rawseti(L, -2, i++);
        }
        return;
    }
    case rapidjson::kObjectType:
        lua_createtable(L, 0, (int)value->MemberCount());
        for (const auto &member : value->GetObject()) {
            lua_pushlstring(L, member.name.GetString(), member.name.GetStringLength());
            _lj_push(L, &member.value, depth + 1);
            lua_rawset(L, -3);
        }
        return;
    default:
        lua_pushnil(L);
        return;
    }
}

void lua_json_push(lua_State *L, const json_value_t *value)
{
    if (L)
        _lj_push(L, value, 0);
}
