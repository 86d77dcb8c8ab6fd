// Remote commands, the server's half: "rcon:" sessions, their runner, the
// result JSON, slash commands from the network, the manifest and the list.
#include "server/scripting/server_commands.h"

#include <lua.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/commands.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/events.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/lua_limits.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"
#include "net/net_buffer.h"
#include "net/packet_types.h"
#include "net/packets_player.h"
#include "server/program/server_network.h"

// Runs command lines that operators send over the network, each player in a restricted console
// session of their own, and returns printed text and results in frames that carry the request's
// id. A request joins its player's queue under the mutex and a job calling the runner goes to the
// session; the runner takes the head of the queue, evaluates it and sends the final frame. Slash
// commands bypass the sessions: they go to the command registry with their reply target packed
// into the caller bytes. The same state serves the command list and the manifest of console
// functions. Init comes before all of this, and shut-down first clears the flag the entry points
// test.
#define _SCMD_TAG "ServerCommands"
// Bytes kept of a requested line; a longer one is cut here, not refused.
#define _SCMD_LINE_MAX 4095
#define _SCMD_PRINT_MAX 511
// Levels of nested tables written to a result. The limit also ends the walk through a table that
// contains itself.
#define _SCMD_DEPTH 16
// The leading "__" keeps the runner out of the manifest, whose visitor skips such names.
#define _SCMD_RUNNER "__rcon_run"
// A refusal a player repeats is logged once per this, with a count.
#define _SCMD_REFUSAL_LOG_MS 5000

// One throttle per kind of refusal, each keyed by the player's uuid, so repeats of one kind do not
// hide the first of the other.
static log_throttle_keyed_t _throttle_remote_refused;
static log_throttle_keyed_t _throttle_run_refused;

// One waiting line. The queue owns it until the runner or a clean-up unlinks it; the struct and
// its line are freed together.
struct _sc_request_t {
    uint32_t id;
    char *line;
    _sc_request_t *next;
};

// One record per player, requests first in, first out. The tail is null exactly when the head is.
struct _sc_session_t {
    uint8_t uuid[16];
    console_session_t *session;
    _sc_request_t *head, *tail;
    // Waiting requests only: the runner lowers it on taking one, so the line being run does not
    // count towards the limit.
    uint32_t queued;
    uint32_t current_id;
    _sc_session_t *next;
};

// The mutex guards the session list and the queue in each record; the two atomics are read without
// it.
static struct {
    // Set as the last step of init and cleared as the first of shut-down, so the entry points turn
    // requests away while the rest is incomplete.
    std::atomic<uint8_t> initialised;
    // Kept from init to shut-down, so a request that finds the module not
    // running can still be answered.
    std::atomic<server_network_t *> network;
    server_operator_test_fn_t is_operator;
    thread_mutex_t mutex;
    // Made once and kept: a runner abandoned at shut-down may still take it.
    uint8_t mutex_made;
    _sc_session_t *sessions;
    uint64_t listener;
} g_sc;

// ---- sending ----

static void _sc_frame_send(const uint8_t uuid[16], uint16_t type, uint32_t id, uint8_t final, uint8_t error,
                           const char *text);

static bool _sc_is_op(const uint8_t uuid[16], const char *name)
{
    // Without a test function nobody is an operator.
    return g_sc.is_operator && g_sc.is_operator(uuid, name);
}

// Encodes exactly; false when the text does not fit one frame.
static bool _sc_reply_send(const uint8_t uuid[16], uint16_t type, uint32_t id, uint8_t final, uint8_t error,
                           const char *text)
{
    // With no network there is nobody to tell, so this counts as sent and the caller does not try
    // its substitute frame.
    server_network_t *network = g_sc.network.load();
    if (!network)
        return true;
    packet_command_response_t packet{};
    packet.request_id = id, packet.final = final, packet.error = error;
    packet.text = (char *)(text ? text : "");
    // Four bytes of id, one each for final and error, four ahead of the text, then the text
    // without its terminator: "null" makes 14 bytes.
    size_t size = 4 + 1 + 1 + 4 + strlen(packet.text);
    uint8_t *bytes = (uint8_t *)mem_alloc_q(size);
    if (!bytes)
        return false;
    net_buffer_t b = net_buffer_writer(bytes, size);
    bool ok = type == PACKET_COMMAND_RESPONSE ? packet_command_response_write(&b, &packet)
                                              : packet_command_run_reply_write(&b, &packet);
    if (ok && !b.failed)
        server_network_send_reliable(network, uuid, type, bytes, (size_t)b.position);
    mem_free_q(bytes);
    return ok && !b.failed;
}

// A final frame that fails, for lack of memory too, is replaced by a short error; a failed frame
// that is not final is dropped.
static void _sc_frame_send(const uint8_t uuid[16], uint16_t type, uint32_t id, uint8_t final, uint8_t error,
                           const char *text)
{
    if (_sc_reply_send(uuid, type, id, final, error, text))
        return;
    // Every request ends with one final frame, even when its text cannot travel.
    if (final)
        _sc_reply_send(uuid, type, id, 1, 1, "The reply is too large to send.");
}

// Ends a console request in one frame. Slash commands use _sc_run_answer instead, where the error
// and the end are separate frames.
static void _sc_final_error(const uint8_t uuid[16], uint32_t id, const char *message)
{
    _sc_frame_send(uuid, PACKET_COMMAND_RESPONSE, id, 1, 1, message);
}

// Best effort: without a network, memory or a complete encoding nothing is sent, and the caller is
// not told.
static void _sc_text_send(const uint8_t uuid[16], uint16_t type, const char *text)
{
    server_network_t *network = g_sc.network.load();
    if (!network)
        return;
    size_t size = 4 + strlen(text);
    uint8_t *bytes = (uint8_t *)mem_alloc_q(size);
    if (!bytes)
        return;
    net_buffer_t b = net_buffer_writer(bytes, size);
    bool ok = type == PACKET_COMMAND_MANIFEST ? packet_command_manifest_write(&b, text)
                                              : packet_command_list_write(&b, text);
    if (ok && !b.failed)
        server_network_send_reliable(network, uuid, type, bytes, (size_t)b.position);
    mem_free_q(bytes);
}

// Control characters of a player's text as escapes, so one logged line stays one line.
static std::string _sc_escaped(const char *text)
{
    std::string out;
    // Read as unsigned, or bytes from 128 up could turn negative and be escaped as control
    // characters. This way UTF-8 text passes unchanged, while a newline becomes \x0A.
    for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; p++) {
        if (*p < 32 || *p == 127) {
            char hex[8];
            core_snprintf(hex, sizeof hex, "\\x%02X", (unsigned)*p);
            out += hex;
        } else {
            out += (char)*p;
        }
    }
    return out;
}

// ---- manifest and list ----

static void _sc_manifest_visit(const console_function_view_t *view, void *user)
{
    json_doc_t *doc = (json_doc_t *)user;
    if (!view->full_name || strncmp(view->full_name, "__", 2) == 0)
        return;
    json_allocator_t &a = doc->GetAllocator();
    json_value_t entry(rapidjson::kObjectType);
    // Passing the allocator copies the string into the document, so the view need not outlive this
    // callback.
    entry.AddMember("name", json_value_t(view->full_name, a), a);
    entry.AddMember("help", json_value_t(view->help ? view->help : "", a), a);
    doc->PushBack(entry, a);
}

static void _sc_manifest_send(const uint8_t uuid[16])
{
    json_doc_t doc;
    doc.SetArray();
    console_iterate(_sc_manifest_visit, &doc);
    std::string text;
    if (json_write(&doc, 0, &text))
        _sc_text_send(uuid, PACKET_COMMAND_MANIFEST, text.c_str());
}

struct _sc_list_build_t {
    json_doc_t *doc;
    bool op;
};

static void _sc_list_visit(const command_view_t *view, void *user)
{
    _sc_list_build_t *build = (_sc_list_build_t *)user;
    const command_meta_t *meta = view->meta;
    // This only hides the command from other players; server_commands_net_run makes its own check
    // before running one.
    if (!view->name || (meta && meta->op_only && !build->op))
        return;
    json_allocator_t &a = build->doc->GetAllocator();
    json_value_t entry(rapidjson::kObjectType);
    entry.AddMember("name", json_value_t(view->name, a), a);
    entry.AddMember("description", json_value_t(meta && meta->description ? meta->description : "", a), a);
    json_value_t params(rapidjson::kArrayType);
    // The count is used only when there is an array to go with it, and is capped before the loop.
    uint64_t count = meta && meta->params ? meta->param_count : 0;
    if (count > COMMANDS_PARAMS_MAX)
        count = COMMANDS_PARAMS_MAX;
    for (uint64_t i = 0; i < count; i++) {
        const command_param_t &p = meta->params[i];
        json_value_t param(rapidjson::kObjectType);
        param.AddMember("name", json_value_t(p.name ? p.name : "", a), a);
        param.AddMember("description", json_value_t(p.description ? p.description : "", a), a);
        // The type travels as its number, so renumbering the enum changes what clients receive.
        param.AddMember("type", json_value_t((uint64_t)p.type), a);
        param.AddMember("required", json_value_t(p.required != 0), a);
        if (p.default_value)
            param.AddMember("default", json_value_t(p.default_value, a), a);
        if (p.choices) {
            json_value_t choices(rapidjson::kArrayType);
            // The choices end with a null pointer. A parameter without choices or a default lacks
            // that key altogether, which differs from an empty value.
            for (const char *const *c = p.choices; *c; c++)
                choices.PushBack(json_value_t(*c, a), a);
            param.AddMember("choices", choices, a);
        }
        params.PushBack(param, a);
    }
    entry.AddMember("params", params, a);
    build->doc->PushBack(entry, a);
}

// The list depends on operator status at the moment of the call, so it has to be sent again when
// that status changes.
void server_commands_list_send(const uint8_t uuid[16], const char *name)
{
    if (!g_sc.initialised.load() || !g_sc.network.load() || !uuid)
        return;
    json_doc_t doc;
    doc.SetArray();
    _sc_list_build_t build{&doc, _sc_is_op(uuid, name)};
    commands_iterate(_sc_list_visit, &build);
    std::string text;
    if (json_write(&doc, 0, &text))
        _sc_text_send(uuid, PACKET_COMMAND_LIST, text.c_str());
}

// Brings every connected player up to date after a change of operators: each gets a new list,
// operators the manifest as well, and the others an empty manifest text in place of one they may
// hold.
void server_commands_operators_refresh(void)
{
    server_network_t *network = g_sc.network.load();
    if (!g_sc.initialised.load() || !network || !g_sc.is_operator)
        return;
    server_player_info_t *players = nullptr;
    uint64_t count = server_network_players_get(network, &players);
    for (uint64_t i = 0; i < count; i++) {
        server_commands_list_send(players[i].uuid, players[i].name);
        if (_sc_is_op(players[i].uuid, players[i].name))
            _sc_manifest_send(players[i].uuid);
        else
            _sc_text_send(players[i].uuid, PACKET_COMMAND_MANIFEST, "");
    }
    mem_free(players);
}

// ---- result JSON ----

static bool _sc_number_integral(double d, int64_t *out)
{
    // Casting a double outside the int64_t range is undefined, so the range is tested first. The
    // lower bound, -2^63, is itself a valid int64_t while 2^63 is not, hence "<" on one side and
    // ">=" on the other.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return false;
    int64_t i = (int64_t)d;
    // The cast drops the fraction: 3.5 becomes 3, which differs, so the number stays a double,
    // while 3.0 passes as 3.
    if ((double)i != d)
        return false;
    *out = i;
    return true;
}

// Declared ahead because it and the table conversion call each other. The budget is the number of
// table levels still allowed.
static json_value_t _sc_to_json(lua_State *L, int index, int budget, json_allocator_t &a);

static void _sc_methods_add(json_value_t *methods, const char *name, json_allocator_t &a)
{
    methods->PushBack(json_value_t(name, a), a);
}

// A table with a length above zero becomes an array and its other keys are left out: {1, 2, x = 3}
// gives [1,2]. Any other table becomes an object.
static json_value_t _sc_table_to_json(lua_State *L, int index, int budget, json_allocator_t &a)
{
    // A result table arrives with 16 and each level passes on one less, so the seventeenth nested
    // level gets 0 and is written as null. So is a table for which the Lua stack cannot grow.
    if (budget <= 0 || !lua_checkstack(L, 8))
        return json_value_t();
    // Length, elements, keys and metatable are all read raw, so no metamethod written by the
    // player runs during the conversion, which happens outside the session's limits.
    size_t length = lua_objlen(L, index);
    if (length > 0) {
        json_value_t array(rapidjson::kArrayType);
        for (size_t i = 1; i <= length; i++) {
            lua_rawgeti(L, index, (int)i);
            // Caught per element so that the pop below still runs and the Lua stack stays
            // balanced.
            try {
                array.PushBack(_sc_to_json(L, lua_gettop(L), budget - 1, a), a);
            } catch (const std::bad_alloc &) {
            }
            lua_pop(L, 1);
        }
        return array;
    }
    json_value_t object(rapidjson::kObjectType);
    json_value_t methods(rapidjson::kArrayType);
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        // Keys of other types are skipped. Calling lua_tostring on a number key would turn it into
        // a string in place and confuse lua_next.
        if (lua_type(L, -2) == LUA_TSTRING) {
            const char *key = lua_tostring(L, -2);
            if (lua_isfunction(L, -1)) {
                _sc_methods_add(&methods, key, a);
            } else {
                json_value_t value = _sc_to_json(L, lua_gettop(L), budget - 1, a);
                // Keys are read as C strings, so two that differ only after a zero byte look alike
                // here; the later value replaces the earlier one and the member name stays unique.
                json_value_t::MemberIterator found = object.FindMember(key);
                if (found != object.MemberEnd())
                    found->value = value;
                else
                    object.AddMember(json_value_t(key, a), value, a);
            }
        }
        lua_pop(L, 1);
    }
    // Methods of an object usually sit in its metatable's __index table, so functions found there
    // are listed too. Only that one table is read, not a chain behind it.
    if (lua_getmetatable(L, index)) {
        lua_pushliteral(L, "__index");
        lua_rawget(L, -2);
        if (lua_istable(L, -1)) {
            // An absolute index, because lua_next moves the top of the stack.
            int methods_index = lua_gettop(L);
            lua_pushnil(L);
            while (lua_next(L, methods_index) != 0) {
                if (lua_type(L, -2) == LUA_TSTRING && lua_isfunction(L, -1))
                    _sc_methods_add(&methods, lua_tostring(L, -2), a);
                lua_pop(L, 1);
            }
        }
        // Removes the __index value, whatever its type, and the metatable.
        lua_pop(L, 2);
    }
    // Function names are gathered under "__methods", which appears only when there are some and
    // replaces a field of that name in the table itself.
    if (!methods.Empty()) {
        json_value_t::MemberIterator found = object.FindMember("__methods");
        if (found != object.MemberEnd())
            found->value = methods;
        else
            object.AddMember("__methods", methods, a);
    }
    return object;
}

static json_value_t _sc_to_json(lua_State *L, int index, int budget, json_allocator_t &a)
{
    switch (lua_type(L, index)) {
    case LUA_TBOOLEAN:
        return json_value_t(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER: {
        double d = lua_tonumber(L, index);
        int64_t i = 0;
        return _sc_number_integral(d, &i) ? json_value_t(i) : json_value_t(d);
    }
    case LUA_TSTRING:
        return json_value_t(lua_tostring(L, index), a);
    case LUA_TTABLE:
        return _sc_table_to_json(L, index, budget, a);
    // Nil, functions, userdata and threads have no JSON form here and become null.
    default:
        return json_value_t();
    }
}

// The results from index first to the top as compact JSON; "null" when the
// document cannot be made or written (NaN, infinity, no memory).
static std::string _sc_results_json(lua_State *L, int first)
{
    int top = lua_gettop(L);
    std::string text;
    // Running out of memory must not escape from here: the runner still has to send its final
    // frame and put print back.
    try {
        json_doc_t doc;
        json_allocator_t &a = doc.GetAllocator();
        // No result gives null, one result is written bare, and several become an array, so
        // "return 1, 2" gives [1,2].
        if (top < first) {
            doc.SetNull();
        } else if (top == first) {
            json_value_t value = _sc_to_json(L, first, _SCMD_DEPTH, a);
            json_value_t &root = doc;
            // The value was built with this document's allocator, so it can become the root by a
            // swap, without a copy.
            root.Swap(value);
        } else {
            doc.SetArray();
            for (int i = first; i <= top; i++)
                doc.PushBack(_sc_to_json(L, i, _SCMD_DEPTH, a), a);
        }
        if (!json_write(&doc, 0, &text))
            text = "null";
    } catch (const std::bad_alloc &) {
        text = "null";
    }
    return text;
}

// ---- the runner ----

// Capturing print: upvalue 1 the player's uuid (16 bytes), 2 the request id.
static int _sc_print(lua_State *L)
{
    // The target travels in the closure, so printing needs neither the session record nor the
    // mutex. A chunk that keeps this function and calls it later still reports under the old
    // request id.
    size_t uuid_len = 0;
    const char *uuid = lua_tolstring(L, lua_upvalueindex(1), &uuid_len);
    uint32_t id = (uint32_t)lua_tonumber(L, lua_upvalueindex(2));
    std::string text;
    int n = lua_gettop(L);
    for (int i = 1; i <= n && text.size() < _SCMD_PRINT_MAX; i++) {
        if (i > 1)
            text += '\t';
        int type = lua_type(L, i);
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            // lua_tolstring changes a number into a string in place, so it works on a copy and the
            // argument keeps its type.
            lua_pushvalue(L, i);
            size_t len = 0;
            const char *part = lua_tolstring(L, -1, &len);
            text.append(part, len);
            lua_pop(L, 1);
        } else if (type == LUA_TNIL) {
            text += "nil";
        } else if (type == LUA_TBOOLEAN) {
            text += lua_toboolean(L, i) ? "true" : "false";
        } else {
            // Tables, functions and the like show only their type name; no __tostring is called.
            text += lua_typename(L, type);
        }
    }
    // The loop tests the size only between arguments, so one can overshoot: 500 bytes, a tab and
    // 100 more make 601, cut to 511 here.
    if (text.size() > _SCMD_PRINT_MAX)
        text.resize(_SCMD_PRINT_MAX);
    if (uuid && uuid_len == 16)
        _sc_frame_send((const uint8_t *)uuid, PACKET_COMMAND_RESPONSE, id, 0, 0, text.c_str());
    return 0;
}

// The caller holds the mutex, and the record is valid only until it is released, since a
// disconnect may then free it.
static _sc_session_t *_sc_find_locked(const uint8_t uuid[16])
{
    for (_sc_session_t *s = g_sc.sessions; s; s = s->next)
        if (memcmp(s->uuid, uuid, 16) == 0)
            return s;
    return nullptr;
}

// Frees a whole chain, so a single request must have its next pointer cleared before it is passed
// in. Null is accepted.
static void _sc_requests_free(_sc_request_t *request)
{
    while (request) {
        _sc_request_t *next = request->next;
        mem_free(request->line);
        mem_free(request);
        request = next;
    }
}

// The compiled chunk on top, called under the session's limits.
static int _sc_chunk_call(lua_State *L)
{
    // Armed for the call alone. The runner treats the settled status, not the raw one from
    // lua_pcall, as the outcome; 0 means the results are on the stack.
    lua_limits_arm(L, true);
    int status = lua_pcall(L, 0, LUA_MULTRET, 0);
    lua_limits_arm(L, false);
    return lua_limits_settle(L, status);
}

static int _sc_runner(lua_State *L)
{
    // The runner's own work on the state stays outside the session's limits,
    // so a refusal cannot cut it short and lose the request's final frame;
    // only the player's chunk runs under them.
    const bool armed = lua_limits_arm(L, false);
    // The request is found through the session the runner is running in, so it needs no argument.
    // Outside a remote session, or with an empty queue, the call does nothing.
    console_session_t *session = console_session_current(L);
    _sc_request_t *request = nullptr;
    uint8_t uuid[16];
    thread_mutex_lock(&g_sc.mutex);
    for (_sc_session_t *s = g_sc.sessions; s && session; s = s->next) {
        if (s->session != session)
            continue;
        request = s->head;
        if (request) {
            // Unlinking makes the request the runner's own. With the uuid copied as well, nothing
            // below needs the record, which a disconnect may remove once the mutex is released.
            s->head = request->next;
            if (!s->head)
                s->tail = nullptr;
            s->queued--;
            s->current_id = request->id;
            memcpy(uuid, s->uuid, 16);
        }
        break;
    }
    thread_mutex_unlock(&g_sc.mutex);
    if (!request) {
        lua_limits_arm(L, armed);
        return 0;
    }
    request->next = nullptr;
    // An empty stack puts the compiled chunk at index 1, so its results start there too, as
    // _sc_results_json is told below.
    lua_settop(L, 0);
    lua_getglobal(L, "print");
    // The session's own print waits in the registry while the capturing one, bound to this
    // request, takes its place.
    int saved = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushlstring(L, (const char *)uuid, 16);
    lua_pushnumber(L, (lua_Number)request->id);
    lua_pushcclosure(L, _sc_print, 2);
    lua_setglobal(L, "print");

    // Tried as an expression first: "1 + 1" becomes "return 1 + 1" and answers 2. "x = 5" does not
    // compile that way, so it is compiled again as written and answers null.
    std::string expression = std::string("return ") + request->line;
    // Mode "t" accepts source text only and refuses precompiled chunks.
    int rc = luaL_loadbufferx(L, expression.c_str(), expression.size(), "=remote", "t");
    if (rc != 0) {
        // Drops the first error message; if both attempts fail, the client sees the one for the
        // line as typed.
        lua_pop(L, 1);
        rc = luaL_loadbufferx(L, request->line, strlen(request->line), "=remote", "t");
    }
    if (rc != 0) {
        const char *message = lua_tostring(L, -1);
        _sc_final_error(uuid, request->id, message ? message : "compile error");
    } else if (_sc_chunk_call(L) != 0) {
        // An error value can be of any type. Only strings and numbers carry a usable message; the
        // rest get the general text.
        int type = lua_type(L, -1);
        const char *message = type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tostring(L, -1) : nullptr;
        _sc_final_error(uuid, request->id, message ? message : "runtime error");
    } else {
        std::string text = _sc_results_json(L, 1);
        _sc_frame_send(uuid, PACKET_COMMAND_RESPONSE, request->id, 1, 0, text.c_str());
    }
    // Reached after success and failure alike, so the next line starts with an empty stack and the
    // original print.
    lua_settop(L, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, saved);
    lua_setglobal(L, "print");
    luaL_unref(L, LUA_REGISTRYINDEX, saved);
    _sc_requests_free(request);
    lua_limits_arm(L, armed);
    return 0;
}

// ---- requests from the network ----

static console_session_t *_sc_console_create(const char *name)
{
    char session_name[CONSOLE_SESSION_NAME_MAX + 1];
    // A missing or empty name gives "rcon:player".
    core_snprintf(session_name, sizeof session_name, "rcon:%s", name && name[0] ? name : "player");
    // Lines come from a client: no files, processes or native code, whoever
    // sent them; and a bounded share of memory and time per line.
    console_session_limits_t limits{};
    // Read when the session is made, so a changed setting applies only to sessions created later.
    // 64 becomes 64 << 20 = 67108864 bytes and 5 seconds become 5000 ms; zero or a negative
    // setting is passed as 0.
    int64_t memory_mb = config_int_get(SERVER_COMMANDS_MEMORY_KEY), seconds = config_int_get(SERVER_COMMANDS_TIME_KEY);
    limits.memory_max = memory_mb > 0 ? (uint64_t)memory_mb << 20 : 0;
    limits.time_ms = seconds > 0 ? (uint64_t)seconds * 1000 : 0;
    return console_session_create_limited(session_name, CONSOLE_SESSION_RESTRICTED, &limits);
}

// Makes the player's session record unless there is one; false when it cannot be made.
static bool _sc_session_ensure(const uint8_t uuid[16], const char *name)
{
    thread_mutex_lock(&g_sc.mutex);
    bool found = _sc_find_locked(uuid) != nullptr;
    thread_mutex_unlock(&g_sc.mutex);
    if (found)
        return true;
    // Made without holding the mutex, so another call for the same player may add its record in
    // the meantime.
    console_session_t *session = _sc_console_create(name);
    _sc_session_t *record = session ? (_sc_session_t *)mem_calloc_q(1, sizeof(_sc_session_t)) : nullptr;
    if (!record) {
        if (session)
            console_session_destroy(session);
        return false;
    }
    memcpy(record->uuid, uuid, 16);
    record->session = session;
    thread_mutex_lock(&g_sc.mutex);
    // Looked up again for that reason: if a record has appeared, the new session and record are
    // discarded and the existing one serves, which keeps one record per player.
    found = _sc_find_locked(uuid) != nullptr;
    if (!found) {
        record->next = g_sc.sessions;
        g_sc.sessions = record;
    }
    thread_mutex_unlock(&g_sc.mutex);
    if (found) {
        console_session_destroy(session);
        mem_free(record);
    }
    return true;
}

void server_commands_net_request(const uint8_t uuid[16], const char *name, uint32_t request_id, const char *line,
                                 void *user)
{
    (void)user;
    if (!uuid)
        return;
    // An empty line asks for the manifest instead of running anything. When the module is not
    // running or the player is no operator, it is ignored without a reply.
    bool empty = !line || !line[0];
    if (!g_sc.initialised.load()) {
        if (!empty)
            _sc_final_error(uuid, request_id, "Remote commands are not available.");
        return;
    }
    // Tested on every request, so an existing session is of no use to a player who has lost
    // operator status.
    if (!_sc_is_op(uuid, name)) {
        if (empty)
            return;
        _sc_final_error(uuid, request_id, "You are not an operator.");
        logger_log_throttled_keyed(&_throttle_remote_refused, uuid, 0, _SCMD_REFUSAL_LOG_MS, LOG_INFO, _SCMD_TAG,
                                   "Non-op '%s' tried to run a remote command, denied",
                                   _sc_escaped(name ? name : "?").c_str());
        return;
    }
    if (empty) {
        _sc_manifest_send(uuid);
        // Id 0 asks for the manifest alone; any other id still gets its final frame.
        if (request_id != 0)
            _sc_frame_send(uuid, PACKET_COMMAND_RESPONSE, request_id, 1, 0, "null");
        return;
    }
    if (!_sc_session_ensure(uuid, name)) {
        _sc_final_error(uuid, request_id, "The server could not start a command session.");
        return;
    }
    _sc_request_t *request = (_sc_request_t *)mem_calloc_q(1, sizeof(_sc_request_t));
    size_t length = strnlen(line, _SCMD_LINE_MAX);
    char *copy = request ? (char *)mem_alloc_q(length + 1) : nullptr;
    if (!copy) {
        mem_free_q(request);
        _sc_final_error(uuid, request_id, "Out of memory.");
        return;
    }
    memcpy(copy, line, length);
    copy[length] = 0;
    request->id = request_id;
    request->line = copy;
    logger_log(LOG_INFO, _SCMD_TAG, "Remote command from '%s': '%s'", _sc_escaped(name ? name : "?").c_str(),
               _sc_escaped(copy).c_str());
    const char *refusal = nullptr;
    // Queueing and submitting the job happen under one lock. That keeps jobs and requests in step,
    // one job for each request, and the runner, which needs the same mutex, cannot take the
    // request before the outcome is settled.
    thread_mutex_lock(&g_sc.mutex);
    // Looked up afresh because the player may have disconnected since the session was ensured.
    _sc_session_t *record = _sc_find_locked(uuid);
    if (!record) {
        refusal = "The command session is not accepting input.";
    } else if (record->queued >= SERVER_COMMANDS_QUEUE_MAX) {
        refusal = "Too many remote commands are waiting; try again later.";
    } else {
        if (record->tail)
            record->tail->next = request;
        else
            record->head = request;
        record->tail = request;
        record->queued++;
        // Once the job is accepted the queue owns the request; clearing the pointer keeps the
        // clean-up below from freeing it.
        if (console_session_execute_quiet(record->session, _SCMD_RUNNER "()")) {
            request = nullptr;
        } else {
            // The refused job would never run it: take it back out.
            _sc_request_t **link = &record->head;
            _sc_request_t *previous = nullptr;
            // Walking by link removes the head like any other entry. With A and B queued and B
            // refused, previous ends at A, which becomes the tail; with B alone it stays null and
            // the queue is empty again.
            while (*link && *link != request)
                previous = *link, link = &(*link)->next;
            if (*link) {
                *link = request->next;
                if (record->tail == request)
                    record->tail = previous;
                record->queued--;
            }
            request->next = nullptr;
            refusal = "The command session is not accepting input.";
        }
    }
    thread_mutex_unlock(&g_sc.mutex);
    if (request)
        _sc_requests_free(request);
    // Sent after unlocking, so the mutex is not held during a network send.
    if (refusal)
        _sc_final_error(uuid, request_id, refusal);
}

// ---- slash commands ----

struct _sc_target_t {
    // Where the replies to a slash command go. It is copied by value into the context, so no
    // pointer into server_commands_net_run's stack is kept.
    uint8_t uuid[16];
    uint32_t id;
};
static_assert(sizeof(_sc_target_t) <= COMMANDS_CALLER_DATA, "reply target fits the caller bytes");

static void _sc_run_reply(const command_context_t *context, command_status_t status, const char *text)
{
    _sc_target_t target;
    // Copied out, not cast, because the caller bytes need not be aligned for the struct.
    memcpy(&target, context->caller_data, sizeof target);
    // Never final, so a command may reply any number of times before _sc_run_done closes the
    // request.
    _sc_frame_send(target.uuid, PACKET_COMMAND_RUN_REPLY, target.id, 0, status == COMMAND_STATUS_ERROR ? 1 : 0,
                   text ? text : "");
}

static void _sc_run_done(const command_context_t *context)
{
    _sc_target_t target;
    memcpy(&target, context->caller_data, sizeof target);
    // The closing frame carries no error flag even after a failure; that flag has already
    // travelled with the reply.
    _sc_frame_send(target.uuid, PACKET_COMMAND_RUN_REPLY, target.id, 1, 0, "");
}

// Answers in the same shape as a command that ran: the error text first, then an empty final
// frame.
static void _sc_run_answer(const uint8_t uuid[16], uint32_t id, const char *message)
{
    _sc_frame_send(uuid, PACKET_COMMAND_RUN_REPLY, id, 0, 1, message);
    _sc_frame_send(uuid, PACKET_COMMAND_RUN_REPLY, id, 1, 0, "");
}

// Stores the answer in the caller's bool. A command without metadata counts as open to everyone.
static void _sc_op_only_visit(const char *name, const command_meta_t *meta, void *user)
{
    (void)name;
    *(bool *)user = meta && meta->op_only;
}

void server_commands_net_run(const uint8_t uuid[16], const char *name, uint32_t request_id, const char *text,
                             void *user)
{
    (void)user;
    if (!uuid || !text)
        return;
    if (!g_sc.initialised.load()) {
        _sc_run_answer(uuid, request_id, "Unknown command.");
        return;
    }
    char command[COMMANDS_NAME_MAX + 1];
    size_t n = 0;
    // The name ends at the first space, so "tp 1 2" gives "tp"; the bound leaves room for the
    // terminator.
    while (text[n] && text[n] != ' ' && n < COMMANDS_NAME_MAX)
        n++;
    memcpy(command, text, n);
    command[n] = 0;
    bool op_only = false;
    if (!commands_meta_visit(command, _sc_op_only_visit, &op_only)) {
        _sc_run_answer(uuid, request_id, "Unknown command.");
        return;
    }
    // Checked ahead of commands_execute, so an operator-only line from anyone else does not get
    // that far.
    if (op_only && !_sc_is_op(uuid, name)) {
        logger_log_throttled_keyed(&_throttle_run_refused, uuid, 0, _SCMD_REFUSAL_LOG_MS, LOG_INFO, _SCMD_TAG,
                                   "Non-op '%s' tried to run '/%s', denied", _sc_escaped(name ? name : "?").c_str(),
                                   _sc_escaped(command).c_str());
        _sc_run_answer(uuid, request_id, "You are not an operator.");
        return;
    }
    logger_log(LOG_INFO, _SCMD_TAG, "Command from '%s': '/%s'", _sc_escaped(name ? name : "?").c_str(),
               _sc_escaped(text).c_str());
    command_context_t context{};
    context.reply = _sc_run_reply;
    context.done = _sc_run_done;
    _sc_target_t target{};
    memcpy(target.uuid, uuid, 16);
    target.id = request_id;
    memcpy(context.caller_data, &target, sizeof target);
    context.source = "net";
    string_copy(context.player, name ? name : "", sizeof context.player);
    // The client gets its final frame even when execution is refused after the lookup succeeded.
    if (!commands_execute(text, &context))
        _sc_run_answer(uuid, request_id, "Unknown command.");
}

// ---- lifecycle ----

static void _sc_disconnected(event_t *event, void *user)
{
    (void)user;
    // The uuid is read from the first 16 bytes of the payload, so a shorter event is ignored.
    if (!event || !event->payload || event->size < 16)
        return;
    thread_mutex_lock(&g_sc.mutex);
    _sc_session_t **link = &g_sc.sessions;
    while (*link && memcmp((*link)->uuid, event->payload, 16) != 0)
        link = &(*link)->next;
    _sc_session_t *record = *link;
    if (record)
        *link = record->next;
    thread_mutex_unlock(&g_sc.mutex);
    if (!record)
        return;
    // The record is already out of the list and the mutex released, which matters because a runner
    // still at work may need that mutex. Lines still waiting are freed unanswered, as their client
    // is gone.
    console_session_destroy(record->session);
    _sc_requests_free(record->head);
    mem_free(record);
}

bool server_commands_init(server_network_t *network, server_operator_test_fn_t is_operator)
{
    // A repeated call changes nothing; its arguments are ignored.
    if (g_sc.initialised.load())
        return true;
    // Stored before the steps that can fail, so requests after a failed init can still be
    // answered.
    g_sc.network.store(network);
    g_sc.is_operator = is_operator;
    if (!g_sc.mutex_made) {
        if (!thread_mutex_init(&g_sc.mutex)) {
            logger_log(LOG_ERROR, _SCMD_TAG, "Failed to create the command session mutex");
            return false;
        }
        g_sc.mutex_made = 1;
    }
    if (!console_command_register(nullptr, _SCMD_RUNNER, _sc_runner, nullptr,
                                  "internal: runs a queued remote command")) {
        logger_log(LOG_ERROR, _SCMD_TAG, "Failed to register the remote command runner");
        return false;
    }
    uint32_t type = events_type_register("net:client_disconnected");
    // Failing to get the event type does not fail init; the records then stay until shut-down.
    g_sc.listener = type != EVENTS_TYPE_INVALID ? events_listen(type, _sc_disconnected, nullptr) : 0;
    g_sc.sessions = nullptr;
    g_sc.initialised.store(1);
    return true;
}

void server_commands_shutdown(void)
{
    // The exchange lets only one caller go on; a second call returns at once.
    if (!g_sc.initialised.exchange(0))
        return;
    if (g_sc.listener)
        events_unlisten(g_sc.listener);
    g_sc.listener = 0;
    events_flush();
    console_command_unregister(nullptr, _SCMD_RUNNER);
    thread_mutex_lock(&g_sc.mutex);
    // Detaching the whole list under the lock means a late request or runner finds no record, and
    // the sessions can be destroyed without holding the mutex.
    _sc_session_t *list = g_sc.sessions;
    g_sc.sessions = nullptr;
    thread_mutex_unlock(&g_sc.mutex);
    while (list) {
        _sc_session_t *next = list->next;
        console_session_destroy(list->session);
        _sc_requests_free(list->head);
        mem_free(list);
        list = next;
    }
    // Cleared only after the sessions are destroyed, so a runner that finishes meanwhile can still
    // send its final frame.
    g_sc.network.store(nullptr);
    g_sc.is_operator = nullptr;
}
