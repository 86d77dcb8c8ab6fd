// Window model access: path resolution straight on the Lua tables, readers
// and writers, row scopes, conditions and the JSON conversions, for widgets,
// model sources and the client API on the main thread.
#include "ui/ui_model.h"

#include <lua.hpp>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "content/item_state.h"
#include "content/status_list.h"
#include "engine/json.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "ui/ui_lua.h"

// Condition tokens of this many characters or more make the condition false.
#define _UI_MODEL_TOKEN_MAX 96
#define _UI_MODEL_REV_KEY_MAX 96
// A scope without an element.
#define _UI_MODEL_NO_ELEMENT (-2)

static int32_t g_ui_model_scope_index[UI_MODEL_SCOPES_MAX];
static int g_ui_model_scopes[UI_MODEL_SCOPES_MAX];
static int g_ui_model_scope_count;
static uint32_t g_ui_model_scope_overflow;

// ---- scopes ----

bool _ui_model_scope_active(void)
{
    return g_ui_model_scope_count > 0;
}

int32_t _ui_model_scope_index(void)
{
    return g_ui_model_scope_count > 0 ? g_ui_model_scope_index[g_ui_model_scope_count - 1] : 0;
}

bool _ui_model_scope_element_push(lua_State *L)
{
    if (g_ui_model_scope_count == 0 || g_ui_model_scopes[g_ui_model_scope_count - 1] < 0)
        return false;
    lua_rawgeti(L, LUA_REGISTRYINDEX, g_ui_model_scopes[g_ui_model_scope_count - 1]);
    return true;
}

void _ui_model_scopes_reset(void)
{
    g_ui_model_scope_count = 0;
    g_ui_model_scope_overflow = 0;
}

// ---- paths ----

// Pushes exactly one value: what the path [p, end) names from the window
// table at win, or nil.
static void _ui_model_resolve(lua_State *L, int win, const char *p, const char *end)
{
    if (p >= end || *p != '$') {
        lua_pushnil(L);
        return;
    }
    p++;
    if (p < end && *p == '$') {
        p++;
        lua_getfield(L, win, "model");
    } else if (g_ui_model_scope_count > 0) {
        if (!_ui_model_scope_element_push(L))
            lua_pushnil(L);
    } else {
        lua_getfield(L, win, "model");
    }
    while (p < end) {
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            lua_pushnil(L);
            return;
        }
        if (*p == '.') {
            const char *name = ++p;
            while (p < end && *p != '.' && *p != '[')
                p++;
            size_t len = (size_t)(p - name);
            if (len < 1 || len > UI_MODEL_NAME_MAX) {
                lua_pop(L, 1);
                lua_pushnil(L);
                return;
            }
            lua_pushlstring(L, name, len);
        } else if (*p == '[') {
            const char *digits = ++p;
            double n = 0;
            while (p < end && *p >= '0' && *p <= '9')
                n = n * 10 + (*p++ - '0');
            if (p == digits || p >= end || *p != ']') {
                lua_pop(L, 1);
                lua_pushnil(L);
                return;
            }
            p++;
            lua_pushnumber(L, n);
        } else {
            lua_pop(L, 1);
            lua_pushnil(L);
            return;
        }
        lua_rawget(L, -2);
        lua_remove(L, -2);
    }
}

// Locks the session and pushes the value at path for the window; NULL
// (nothing locked) without a session, else the state with *top the stack
// height to restore. Without a window table the value is nil.
static lua_State *_ui_model_read(uint64_t handle, const char *path, int *top)
{
    lua_State *L = _ui_lua_lock();
    if (!L)
        return nullptr;
    *top = lua_gettop(L);
    if (!path || !_ui_lua_window_push(L, handle)) {
        lua_pushnil(L);
        return L;
    }
    _ui_model_resolve(L, lua_gettop(L), path, path + strlen(path));
    return L;
}

static void _ui_model_done(lua_State *L, int top)
{
    lua_settop(L, top);
    _ui_lua_unlock();
}

// ---- readers ----

static void _ui_model_text(lua_State *L, int idx, char *out, size_t size, bool *ok)
{
    *ok = false;
    switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
        size_t len = 0;
        const char *text = lua_tolstring(L, idx, &len);
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(out, text, n);
        out[n] = '\0';
        *ok = true;
        break;
    }
    case LUA_TNUMBER: {
        double v = lua_tonumber(L, idx);
        if (v == std::floor(v) && std::fabs(v) < 9.2e18)
            snprintf(out, size, "%lld", (long long)v);
        else
            snprintf(out, size, "%.2f", v);
        *ok = true;
        break;
    }
    case LUA_TBOOLEAN:
        snprintf(out, size, "%s", lua_toboolean(L, idx) ? "true" : "false");
        *ok = true;
        break;
    default:
        break;
    }
}

bool ui_lua_bind_string(uint64_t handle, const char *path, char *out, size_t size)
{
    if (!out || size == 0)
        return false;
    out[0] = '\0';
    int top = 0;
    lua_State *L = _ui_model_read(handle, path, &top);
    if (!L)
        return false;
    bool ok = false;
    _ui_model_text(L, -1, out, size, &ok);
    _ui_model_done(L, top);
    return ok;
}

bool ui_lua_bind_number(uint64_t handle, const char *path, double *out)
{
    int top = 0;
    lua_State *L = _ui_model_read(handle, path, &top);
    if (!L)
        return false;
    bool ok = true;
    if (lua_type(L, -1) == LUA_TBOOLEAN)
        *out = lua_toboolean(L, -1) ? 1.0 : 0.0;
    else if (lua_isnumber(L, -1))
        *out = lua_tonumber(L, -1);
    else
        ok = false;
    _ui_model_done(L, top);
    return ok;
}

bool ui_lua_bind_bool(uint64_t handle, const char *path, bool *out)
{
    int top = 0;
    lua_State *L = _ui_model_read(handle, path, &top);
    if (!L)
        return false;
    *out = lua_toboolean(L, -1) != 0;
    bool ok = !lua_isnil(L, -1);
    _ui_model_done(L, top);
    return ok;
}

bool ui_lua_bind_statuses(uint64_t handle, const char *path, status_list_t *out)
{
    if (!out)
        return false;
    memset(out, 0, sizeof *out);
    int top = 0;
    lua_State *L = _ui_model_read(handle, path, &top);
    if (!L)
        return false;
    bool ok = lua_istable(L, -1);
    if (ok)
        status_list_lua_read(L, lua_gettop(L), out);
    _ui_model_done(L, top);
    return ok;
}

uint32_t ui_lua_bind_length(uint64_t handle, const char *path)
{
    int top = 0;
    lua_State *L = _ui_model_read(handle, path, &top);
    if (!L)
        return 0;
    uint32_t n = lua_istable(L, -1) ? (uint32_t)lua_objlen(L, -1) : 0;
    _ui_model_done(L, top);
    return n;
}

uint32_t ui_lua_array_each(uint64_t handle, const char *path, ui_lua_each_fn_t fn, void *user)
{
    int top = 0;
    lua_State *L = _ui_model_read(handle, path, &top);
    if (!L)
        return 0;
    uint32_t n = 0;
    if (lua_istable(L, -1)) {
        const int array = lua_gettop(L);
        n = (uint32_t)lua_objlen(L, array);
        for (uint32_t i = 1; i <= n; i++) {
            lua_rawgeti(L, array, (int)i);
            ui_lua_element_t element{L, lua_gettop(L)};
            if (fn)
                fn(user, i - 1, &element);
            lua_settop(L, array);
        }
    }
    _ui_model_done(L, top);
    return n;
}

bool ui_lua_element_string(const ui_lua_element_t *element, const char *field, char *out, size_t size)
{
    if (!out || size == 0)
        return false;
    out[0] = '\0';
    if (!element || !element->L || !field || !lua_istable(element->L, element->slot))
        return false;
    lua_State *L = element->L;
    lua_getfield(L, element->slot, field);
    bool ok = lua_type(L, -1) == LUA_TSTRING;
    if (ok)
        _ui_model_text(L, -1, out, size, &ok);
    lua_pop(L, 1);
    return ok;
}

bool ui_lua_element_number(const ui_lua_element_t *element, const char *field, double *out)
{
    if (!element || !element->L || !field || !out || !lua_istable(element->L, element->slot))
        return false;
    lua_State *L = element->L;
    lua_getfield(L, element->slot, field);
    bool ok = lua_isnumber(L, -1) != 0;
    if (ok)
        *out = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return ok;
}

// ---- writers ----

// Pushes the value (by the caller's push) under the last "." step of path.
template <typename F> static void _ui_model_write(uint64_t handle, const char *path, F push)
{
    if (!path || path[0] != '$')
        return;
    const char *dot = strrchr(path, '.');
    if (!dot || !dot[1])
        return;
    lua_State *L = _ui_lua_lock();
    if (!L)
        return;
    int top = lua_gettop(L);
    if (_ui_lua_window_push(L, handle)) {
        _ui_model_resolve(L, lua_gettop(L), path, dot);
        if (lua_istable(L, -1)) {
            lua_pushstring(L, dot + 1);
            push(L);
            lua_rawset(L, -3);
        }
    }
    _ui_model_done(L, top);
}

void ui_lua_bind_set_string(uint64_t handle, const char *path, const char *value)
{
    _ui_model_write(handle, path, [value](lua_State *L) { lua_pushstring(L, value ? value : ""); });
}

void ui_lua_bind_set_number(uint64_t handle, const char *path, double value)
{
    _ui_model_write(handle, path, [value](lua_State *L) { lua_pushnumber(L, value); });
}

void ui_lua_bind_set_bool(uint64_t handle, const char *path, bool value)
{
    _ui_model_write(handle, path, [value](lua_State *L) { lua_pushboolean(L, value); });
}

// ---- scopes ----

void ui_lua_scope_push(uint64_t handle, const char *path, int32_t index)
{
    if (g_ui_model_scope_count >= UI_MODEL_SCOPES_MAX) {
        g_ui_model_scope_overflow++;
        return;
    }
    int ref = _UI_MODEL_NO_ELEMENT;
    int top = 0;
    lua_State *L = _ui_model_read(handle, path, &top);
    if (L) {
        if (lua_istable(L, -1)) {
            lua_rawgeti(L, -1, index);
            if (!lua_isnil(L, -1))
                ref = luaL_ref(L, LUA_REGISTRYINDEX);
        }
        _ui_model_done(L, top);
    }
    g_ui_model_scope_index[g_ui_model_scope_count] = index;
    g_ui_model_scopes[g_ui_model_scope_count] = ref < 0 ? _UI_MODEL_NO_ELEMENT : ref;
    g_ui_model_scope_count++;
}

void ui_lua_scope_pop(void)
{
    if (g_ui_model_scope_overflow > 0) {
        g_ui_model_scope_overflow--;
        return;
    }
    if (g_ui_model_scope_count == 0)
        return;
    const int ref = g_ui_model_scopes[--g_ui_model_scope_count];
    if (ref < 0)
        return;
    lua_State *L = _ui_lua_lock();
    if (!L)
        return;
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    _ui_lua_unlock();
}

// ---- JSON to Lua ----

static bool _ui_model_json_push(lua_State *L, const json_value_t &value)
{
    if (!lua_checkstack(L, 4))
        return false;
    switch (value.GetType()) {
    case rapidjson::kNullType: lua_pushnil(L); return true;
    case rapidjson::kFalseType: lua_pushboolean(L, 0); return true;
    case rapidjson::kTrueType: lua_pushboolean(L, 1); return true;
    case rapidjson::kNumberType: lua_pushnumber(L, value.GetDouble()); return true;
    case rapidjson::kStringType: lua_pushlstring(L, value.GetString(), value.GetStringLength()); return true;
    case rapidjson::kArrayType: {
        lua_createtable(L, (int)value.Size(), 0);
        int i = 1;
        for (const json_value_t &element : value.GetArray()) {
            // No holes: a null element is false, so the length stays the count.
            if (element.IsNull())
                lua_pushboolean(L, 0);
            else if (!_ui_model_json_push(L, element))
                return false;
            lua_rawseti(L, -2, i++);
        }
        return true;
    }
    case rapidjson::kObjectType: {
        lua_createtable(L, 0, (int)value.MemberCount());
        for (const auto &member : value.GetObject()) {
            if (member.value.IsNull())
                continue;
            lua_pushlstring(L, member.name.GetString(), member.name.GetStringLength());
            if (!_ui_model_json_push(L, member.value))
                return false;
            lua_rawset(L, -3);
        }
        return true;
    }
    }
    return false;
}

static bool _ui_model_json_parse(json_doc_t *doc, const char *json, size_t len)
{
    return json && json_parse(doc, json, len, nullptr, nullptr) && doc->IsObject();
}

// Arguments: the parsed root object, the model table.
static int _ui_model_merge_protected(lua_State *L)
{
    const json_value_t *root = (const json_value_t *)lua_touserdata(L, 1);
    for (const auto &member : root->GetObject()) {
        lua_pushlstring(L, member.name.GetString(), member.name.GetStringLength());
        if (!_ui_model_json_push(L, member.value))
            return luaL_error(L, "JSON too deep for the Lua stack");
        lua_rawset(L, 2);
    }
    return 0;
}

bool ui_lua_model_set_json(uint64_t handle, const char *json)
{
    json_doc_t doc;
    if (!_ui_model_json_parse(&doc, json, json ? strlen(json) : 0))
        return false;
    lua_State *L = _ui_lua_lock();
    if (!L)
        return false;
    int top = lua_gettop(L);
    bool ok = false;
    if (_ui_lua_window_push(L, handle)) {
        const int win = lua_gettop(L);
        lua_getfield(L, win, "model");
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushvalue(L, -1);
            lua_setfield(L, win, "model");
        }
        const int model = lua_gettop(L);
        lua_pushcfunction(L, _ui_model_merge_protected);
        lua_pushlightuserdata(L, &doc);
        lua_pushvalue(L, model);
        ok = lua_pcall(L, 2, 0, 0) == 0;
    }
    _ui_model_done(L, top);
    return ok;
}

bool ui_lua_model_seed(uint64_t handle, const char *json)
{
    return ui_lua_model_set_json(handle, json);
}

// ---- Lua to JSON ----

template <typename W> static void _ui_model_lua_write(lua_State *L, int idx, W &writer, int depth)
{
    switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN: writer.Bool(lua_toboolean(L, idx) != 0); return;
    case LUA_TNUMBER: {
        double v = lua_tonumber(L, idx);
        if (std::isfinite(v))
            writer.Double(v);
        else
            writer.Null();
        return;
    }
    case LUA_TSTRING: {
        size_t len = 0;
        const char *text = lua_tolstring(L, idx, &len);
        writer.String(text, (rapidjson::SizeType)len);
        return;
    }
    case LUA_TTABLE: break;
    default: writer.Null(); return;
    }
    if (depth >= UI_MODEL_JSON_DEPTH || !lua_checkstack(L, 4)) {
        writer.Null();
        return;
    }
    idx = idx < 0 ? lua_gettop(L) + idx + 1 : idx;
    const size_t n = lua_objlen(L, idx);
    if (n > 0) {
        writer.StartArray();
        for (size_t i = 1; i <= n; i++) {
            lua_rawgeti(L, idx, (int)i);
            _ui_model_lua_write(L, lua_gettop(L), writer, depth + 1);
            lua_pop(L, 1);
        }
        writer.EndArray();
        return;
    }
    writer.StartObject();
    lua_pushnil(L);
    while (lua_next(L, idx)) {
        size_t len = 0;
        const char *key = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &len) : nullptr;
        if (key && !(len > 0 && key[0] == '_')) {
            writer.Key(key, (rapidjson::SizeType)len);
            _ui_model_lua_write(L, lua_gettop(L), writer, depth + 1);
        }
        lua_pop(L, 1);
    }
    writer.EndObject();
}

char *ui_lua_json_from_table_alloc(lua_State *L, int idx)
{
    if (!L || !lua_istable(L, idx))
        return nullptr;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    _ui_model_lua_write(L, idx, writer, 0);
    const size_t len = buffer.GetSize();
    char *text = (char *)mem_alloc(len + 1);
    if (!text)
        return nullptr;
    memcpy(text, buffer.GetString(), len);
    text[len] = '\0';
    return text;
}

// Appends to a caller's string, so its capacity outlives the call.
struct _ui_model_string_stream_t {
    typedef char Ch;
    std::string *text;
    void Put(char c) { text->push_back(c); }
    void Flush() {}
};

bool ui_lua_json_from_table_write(lua_State *L, int idx, std::string *out)
{
    if (!L || !out || !lua_istable(L, idx))
        return false;
    // The writer's nesting stack is kept too: a fresh writer allocates it.
    static _ui_model_string_stream_t s_stream{};
    static rapidjson::Writer<_ui_model_string_stream_t> s_writer(s_stream);
    out->clear();
    s_stream.text = out;
    s_writer.Reset(s_stream);
    _ui_model_lua_write(L, idx, s_writer, 0);
    return true;
}

bool ui_lua_model_dump(uint64_t handle, char *out, size_t size)
{
    if (!out || size == 0)
        return false;
    out[0] = '\0';
    lua_State *L = _ui_lua_lock();
    if (!L)
        return false;
    int top = lua_gettop(L);
    bool ok = false;
    if (_ui_lua_window_push(L, handle)) {
        lua_getfield(L, -1, "model");
        rapidjson::StringBuffer buffer;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        writer.SetIndent(' ', 2);
        _ui_model_lua_write(L, lua_gettop(L), writer, 0);
        string_copy(out, buffer.GetString(), size);
        ok = true;
    }
    _ui_model_done(L, top);
    return ok;
}

// ---- arrays ----

bool ui_lua_model_array_push(uint64_t handle, const char *path, const char *const *names,
                             const char *const *values, uint32_t count, uint32_t max)
{
    if (!path || strncmp(path, "$.", 2) != 0)
        return false;
    const char *name = path + 2;
    const size_t len = strlen(name);
    if (len == 0 || len > UI_MODEL_NAME_MAX || strpbrk(name, ".["))
        return false;
    lua_State *L = _ui_lua_lock();
    if (!L)
        return false;
    int top = lua_gettop(L);
    bool ok = false;
    if (_ui_lua_window_push(L, handle)) {
        lua_getfield(L, -1, "model");
        const int model = lua_gettop(L);
        if (lua_istable(L, model)) {
            lua_getfield(L, model, name);
            if (!lua_istable(L, -1)) {
                lua_pop(L, 1);
                lua_newtable(L);
                lua_pushvalue(L, -1);
                lua_setfield(L, model, name);
            }
            const int array = lua_gettop(L);
            lua_createtable(L, 0, (int)count);
            for (uint32_t i = 0; names && i < count; i++) {
                if (!names[i])
                    continue;
                lua_pushstring(L, values && values[i] ? values[i] : "");
                lua_setfield(L, -2, names[i]);
            }
            const int n = (int)lua_objlen(L, array) + 1;
            lua_rawseti(L, array, n);
            if (max > 0 && (uint32_t)n > max) {
                const int keep = (int)max, from = n - keep;
                for (int i = 1; i <= keep; i++) {
                    lua_rawgeti(L, array, from + i);
                    lua_rawseti(L, array, i);
                }
                for (int i = keep + 1; i <= n; i++) {
                    lua_pushnil(L);
                    lua_rawseti(L, array, i);
                }
            }
            char rev[_UI_MODEL_REV_KEY_MAX];
            snprintf(rev, sizeof rev, "%s_rev", name);
            lua_getfield(L, model, rev);
            lua_Number was = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0;
            lua_pop(L, 1);
            lua_pushnumber(L, was + 1);
            lua_setfield(L, model, rev);
            ok = true;
        }
    }
    _ui_model_done(L, top);
    return ok;
}

// ---- conditions ----

struct _ui_model_token_t {
    const char *text;
    size_t len;
};

// Pushes the value a condition operand names.
static void _ui_model_operand_push(lua_State *L, int win, const _ui_model_token_t &token)
{
    const char *t = token.text;
    const size_t n = token.len;
    if (t[0] == '$') {
        _ui_model_resolve(L, win, t, t + n);
        return;
    }
    if (n == 4 && memcmp(t, "true", 4) == 0) {
        lua_pushboolean(L, 1);
        return;
    }
    if (n == 5 && memcmp(t, "false", 5) == 0) {
        lua_pushboolean(L, 0);
        return;
    }
    if (n == 3 && memcmp(t, "nil", 3) == 0) {
        lua_pushnil(L);
        return;
    }
    char text[_UI_MODEL_TOKEN_MAX];
    memcpy(text, t, n);
    text[n] = '\0';
    double number = 0;
    if (string_parse_double(text, &number)) {
        lua_pushnumber(L, number);
        return;
    }
    if (n >= 2 && (t[0] == '\'' || t[0] == '"') && t[n - 1] == t[0]) {
        lua_pushlstring(L, t + 1, n - 2);
        return;
    }
    lua_pushlstring(L, t, n);
}

static bool _ui_model_truth(lua_State *L, int idx)
{
    if (lua_type(L, idx) == LUA_TSTRING)
        return lua_objlen(L, idx) > 0;
    return lua_toboolean(L, idx) != 0;
}

static bool _ui_model_compare(lua_State *L, int a, int b, const _ui_model_token_t &op)
{
    const char *o = op.text;
    const size_t n = op.len;
    if (n == 2 && memcmp(o, "==", 2) == 0)
        return lua_rawequal(L, a, b) != 0;
    if (n == 2 && (memcmp(o, "!=", 2) == 0 || memcmp(o, "~=", 2) == 0))
        return lua_rawequal(L, a, b) == 0;
    const bool less = n >= 1 && o[0] == '<', more = n >= 1 && o[0] == '>';
    const bool equal = n == 2 && o[1] == '=';
    if (!(less || more) || !(n == 1 || equal))
        return false;
    if (!lua_isnumber(L, a) || !lua_isnumber(L, b))
        return false;
    const double x = lua_tonumber(L, a), y = lua_tonumber(L, b);
    if (less)
        return equal ? x <= y : x < y;
    return equal ? x >= y : x > y;
}

bool ui_lua_when(uint64_t handle, const char *condition)
{
    const char *p = condition;
    while (p && *p == ' ')
        p++;
    if (!p || !*p)
        return true;
    _ui_model_token_t tokens[3];
    int count = 0;
    while (*p && count < 3) {
        const char *start = p;
        if (*p == '\'' || *p == '"') {
            const char quote = *p++;
            while (*p && *p != quote)
                p++;
            if (*p)
                p++;
        } else {
            while (*p && *p != ' ')
                p++;
        }
        const size_t len = (size_t)(p - start);
        if (len >= _UI_MODEL_TOKEN_MAX)
            return false;
        tokens[count++] = {start, len};
        while (*p == ' ')
            p++;
    }
    const bool negate = tokens[0].len == 3 && memcmp(tokens[0].text, "not", 3) == 0;
    if (negate && count == 1)
        return false;
    if (negate && count == 3)
        return true;
    if (!negate && count == 2)
        return false;
    lua_State *L = _ui_lua_lock();
    if (!L)
        return false;
    int top = lua_gettop(L);
    bool result = false;
    if (_ui_lua_window_push(L, handle)) {
        const int win = lua_gettop(L);
        if (negate) {
            _ui_model_operand_push(L, win, tokens[1]);
            result = !_ui_model_truth(L, -1);
        } else if (count == 1) {
            _ui_model_operand_push(L, win, tokens[0]);
            result = _ui_model_truth(L, -1);
        } else {
            _ui_model_operand_push(L, win, tokens[0]);
            _ui_model_operand_push(L, win, tokens[2]);
            result = _ui_model_compare(L, win + 1, win + 2, tokens[1]);
        }
    }
    _ui_model_done(L, top);
    return result;
}
