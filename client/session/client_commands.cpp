// Remote Lua commands on the client: pending calls, the reply and manifest
// listeners, JSON to Lua, and the Lua prelude of the Server proxy.
#include "client/session/client_commands.h"

#include <lua.hpp>

#include <atomic>
#include <cstring>

#include "client/session/client_network.h"
#include "engine/console_session.h"
#include "engine/events.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "engine/threads.h"

// Lets Lua code in a console session call the server and wait for the answer. The prelude's Server
// proxy turns a call into an expression string, which _cc_rpc sends under a fresh id and waits on;
// the event listeners find the waiting call by that id, hand it output lines and the final text,
// and wake it. The final text is then decoded from JSON into Lua values. One mutex guards the
// pending list, the manifest and the session list, and one condition variable serves all waiting
// calls. Init has to run before calls are accepted, and shutdown wakes whatever still waits.
#define _CC_TAG "ClientCommands"
#define _CC_SESSIONS 8
// Deeper JSON than the server ever writes becomes nil instead of growing the Lua stack.
#define _CC_JSON_DEPTH 64

// One remote call in flight. The calling _cc_rpc allocates, links, unlinks and frees it; the
// listeners fill it in under the mutex while it is linked.
struct _cc_pending_t {
    uint32_t id;
    uint8_t done;
    // Set together with done when the connection drops or the module shuts down, so the waiter
    // wakes without a final reply.
    uint8_t disconnected;
    uint8_t error;
    char *result;
    // Output lines received before the final reply, in arrival order. The waiter prints them while
    // more may still be appended.
    char **lines;
    uint32_t count, capacity;
    _cc_pending_t *next;
};

// State shared by console sessions and event listeners. The mutex covers manifest, sessions,
// session_count and the pending list; initialised and counter are atomic because they are read
// without it.
static struct {
    std::atomic<uint8_t> initialised;
    client_network_t *net;
    thread_mutex_t mutex;
    thread_cond_t cond;
    // Records that mutex and cond exist. It stays set after shutdown, so a later init reuses them
    // and a late detach can still lock.
    uint8_t sync_made;
    std::atomic<uint32_t> counter;
    // Manifest JSON as received, or null when none is held; being non-null is what marks the
    // player as an operator.
    char *manifest;
    console_session_t *sessions[_CC_SESSIONS];
    uint32_t session_count;
    _cc_pending_t *pending;
    uint64_t listeners[3];
} g_cc;

// ---- the prelude ----

static const char _cc_prelude[] = R"LUA(
if __server_help_orig == nil then __server_help_orig = help end
local rpc, decode, manifest = __server_rpc, __server_json_decode, __server_manifest_json
local render
local function render_list(...)
  local parts = {}
  for i = 1, select('#', ...) do parts[i] = render((select(i, ...))) end
  return table.concat(parts, ',')
end
render = function(v)
  local t = type(v)
  if v == nil then return 'nil' end
  if t == 'number' or t == 'boolean' then return tostring(v) end
  if t == 'string' then return string.format('%q', v) end
  if t == 'table' then
    local mt = getmetatable(v)
    if type(mt) == 'table' and rawget(mt, '__server_expr') ~= nil then
      return '(' .. rawget(mt, '__server_expr') .. ')'
    end
    local parts, n = {}, #v
    for i = 1, n do parts[#parts + 1] = render(v[i]) end
    for k, x in pairs(v) do
      if not (type(k) == 'number' and k >= 1 and k <= n and k % 1 == 0) then
        parts[#parts + 1] = '[' .. render(k) .. ']=' .. render(x)
      end
    end
    return '{' .. table.concat(parts, ',') .. '}'
  end
  error('cannot send a ' .. t .. ' to a server command', 0)
end
local wrap
local function call(expr)
  local ok, text, lines = rpc(expr)
  if type(lines) == 'table' then for _, line in ipairs(lines) do print(line) end end
  if not ok then error(text, 0) end
  local value = decode(text)
  if type(value) == 'table' then value = wrap(value, expr) end
  return value
end
wrap = function(t, expr)
  local methods = rawget(t, '__methods')
  rawset(t, '__methods', nil)
  local mt = { __server_expr = expr }
  if type(methods) == 'table' and next(methods) ~= nil then
    local names = {}
    for _, m in pairs(methods) do names[m] = true end
    mt.__index = function(_, key)
      if names[key] then
        return function(_, ...) return call('(' .. expr .. '):' .. key .. '(' .. render_list(...) .. ')') end
      end
      return nil
    end
  end
  return setmetatable(t, mt)
end
local proxy
proxy = function(name)
  return setmetatable({}, {
    __server_expr = name,
    __index = function(_, key)
      return proxy(name == '' and tostring(key) or name .. '.' .. tostring(key))
    end,
    __call = function(_, ...) return call(name .. '(' .. render_list(...) .. ')') end,
  })
end
Server = proxy('')
help = function()
  if __server_help_orig then __server_help_orig() end
  local text = manifest()
  if text == '' then return end
  local list = decode(text)
  if type(list) ~= 'table' or #list == 0 then return end
  print('Remote server commands (Server.*):')
  for i = 1, #list do
    local entry = list[i]
    if type(entry) == 'table' and entry.name ~= nil then
      local line = '  Server.' .. tostring(entry.name)
      if type(entry.help) == 'string' and entry.help ~= '' then line = line .. '  -- ' .. entry.help end
      print(line)
    end
  end
end
)LUA";

// ---- pending calls ----

static void _cc_pending_free(_cc_pending_t *p)
{
    for (uint32_t i = 0; i < p->count; i++)
        mem_free(p->lines[i]);
    mem_free(p->lines);
    mem_free(p->result);
    mem_free(p);
}

// The caller must hold the mutex. Walking the addresses of the links lets the head and inner
// entries be removed the same way; an entry that is not listed leaves the list unchanged.
static void _cc_unlink_locked(_cc_pending_t *p)
{
    for (_cc_pending_t **link = &g_cc.pending; *link; link = &(*link)->next)
        if (*link == p) {
            *link = p->next;
            return;
        }
}

// Marks the calls as finished but leaves them linked and allocated, because each waiting _cc_rpc
// still reads its entry and frees it itself. The caller must hold the mutex.
static void _cc_abandon_all_locked(void)
{
    for (_cc_pending_t *p = g_cc.pending; p; p = p->next)
        p->done = 1, p->disconnected = 1;
    thread_cond_broadcast(&g_cc.cond);
}

// Returns the same three values as a completed call: false, the message, nil. The prelude's call()
// raises the message as a Lua error.
static int _cc_fail(lua_State *L, const char *message)
{
    lua_pushboolean(L, 0);
    lua_pushstring(L, message);
    lua_pushnil(L);
    return 3;
}

// Blocks the calling Lua thread until the final reply, a disconnect or the deadline, and returns
// success, text and nil. Output lines are printed as they arrive, which is why the third value, a
// line table the prelude would print, stays nil.
static int _cc_rpc(lua_State *L)
{
    const char *expr = luaL_checkstring(L, 1);
    if (!g_cc.initialised.load() || !g_cc.net)
        return _cc_fail(L, "not connected to a server");
    // The counter starts at 0, so the first call gets id 1, leaving 0 for the message sent on
    // entering the game.
    uint32_t id = g_cc.counter.fetch_add(1) + 1;
    _cc_pending_t *p = (_cc_pending_t *)mem_calloc_q(1, sizeof(_cc_pending_t));
    if (!p)
        return _cc_fail(L, "out of memory");
    p->id = id;
    // Linked before sending, since the reply can arrive on another thread before the send returns
    // and would be dropped if its id were not listed yet.
    thread_mutex_lock(&g_cc.mutex);
    p->next = g_cc.pending;
    g_cc.pending = p;
    thread_mutex_unlock(&g_cc.mutex);
    if (!client_network_command_send(g_cc.net, id, expr)) {
        thread_mutex_lock(&g_cc.mutex);
        _cc_unlink_locked(p);
        thread_mutex_unlock(&g_cc.mutex);
        _cc_pending_free(p);
        return _cc_fail(L, "the server is not accepting commands (not connected?)");
    }
    // Bounded: a server that never answers must not hold the session for good.
    uint64_t deadline = time_monotonic_ms_get() + CLIENT_COMMANDS_WAIT_MS;
    bool timed_out = false;
    uint32_t printed = 0;
    thread_mutex_lock(&g_cc.mutex);
    // Lines still unprinted keep the loop going after done is set, so output that came before the
    // final reply is shown before the call returns. The deadline is fixed at the send; arriving
    // lines do not extend it.
    while (!p->done || printed < p->count) {
        if (printed < p->count) {
            const char *line = p->lines[printed++];
            // Printing runs Lua code, so the mutex is released to keep the listeners from
            // blocking. The line stays valid: growing the array moves the pointers, not the
            // strings, and this thread alone frees them.
            thread_mutex_unlock(&g_cc.mutex);
            lua_getglobal(L, "print");
            lua_pushstring(L, line);
            // A print that raises an error must not unwind past this function and leave the entry
            // linked, so the error is caught and popped.
            if (lua_pcall(L, 1, 0, 0) != 0)
                lua_pop(L, 1);
            thread_mutex_lock(&g_cc.mutex);
            continue;
        }
        uint64_t now = time_monotonic_ms_get();
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        uint64_t left = deadline - now;
        // Sleeps at most one second at a time, or less near the end: with 250 ms left it waits
        // 250. The condition is shared, so a wake-up may be meant for another call and the loop
        // tests its own entry again.
        thread_cond_timed_wait(&g_cc.cond, &g_cc.mutex, (uint32_t)(left < 1000 ? left : 1000));
    }
    // Once unlinked under the mutex, no listener can reach the entry, so it can be read and freed
    // without the lock. A reply after a timeout finds no match and is ignored.
    _cc_unlink_locked(p);
    thread_mutex_unlock(&g_cc.mutex);
    if (timed_out) {
        _cc_pending_free(p);
        return _cc_fail(L, "the server did not answer in time");
    }
    lua_pushboolean(L, !p->disconnected && !p->error);
    if (p->result)
        lua_pushstring(L, p->result);
    else
        lua_pushstring(L, p->disconnected ? "disconnected from the server" : "");
    lua_pushnil(L);
    _cc_pending_free(p);
    return 3;
}

// ---- JSON to Lua ----

static void _cc_json_push(lua_State *L, const json_value_t &v, int depth)
{
    if (depth > _CC_JSON_DEPTH || !lua_checkstack(L, 4)) {
        lua_pushnil(L);
        return;
    }
    if (v.IsNull()) {
        lua_pushnil(L);
    } else if (v.IsBool()) {
        lua_pushboolean(L, v.GetBool() ? 1 : 0);
    } else if (v.IsNumber()) {
        // Numbers all pass through double, so integers beyond 2^53 can lose precision.
        lua_pushnumber(L, v.GetDouble());
    } else if (v.IsString()) {
        lua_pushlstring(L, v.GetString(), v.GetStringLength());
    } else if (v.IsArray()) {
        lua_createtable(L, (int)v.Size(), 0);
        int i = 1;
        for (json_value_t::ConstValueIterator e = v.Begin(); e != v.End(); ++e, ++i) {
            // A null leaves a hole but still advances the index: [1,null,3] sets keys 1 and 3, so
            // the later elements keep their positions.
            if (e->IsNull())
                continue;
            _cc_json_push(L, *e, depth + 1);
            lua_rawseti(L, -2, i);
        }
    } else {
        lua_createtable(L, 0, (int)v.MemberCount());
        for (json_value_t::ConstMemberIterator m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
            if (m->value.IsNull())
                continue;
            lua_pushlstring(L, m->name.GetString(), m->name.GetStringLength());
            _cc_json_push(L, m->value, depth + 1);
            lua_rawset(L, -3);
        }
    }
}

// Text that does not parse gives nil instead of a Lua error, so a successful call whose reply is
// not JSON returns nil to the script.
static int _cc_json_decode(lua_State *L)
{
    size_t length = 0;
    const char *text = luaL_checklstring(L, 1, &length);
    json_doc_t doc;
    if (!json_parse(&doc, text, length, nullptr, nullptr)) {
        lua_pushnil(L);
        return 1;
    }
    _cc_json_push(L, doc, 0);
    return 1;
}

static int _cc_manifest_json(lua_State *L)
{
    // Lua copies the string while the mutex is held, so a listener cannot free the manifest in the
    // middle. The empty string stands for no manifest and makes the prelude's help stop early.
    thread_mutex_lock(&g_cc.mutex);
    lua_pushstring(L, g_cc.manifest ? g_cc.manifest : "");
    thread_mutex_unlock(&g_cc.mutex);
    return 1;
}

// ---- listeners ----

static void _cc_response(event_t *event, void *user)
{
    (void)user;
    // The payload is a fixed head followed by text, so it needs at least one byte more than the
    // head. That last byte must be zero, which keeps the string functions below inside the
    // payload.
    if (!event || !event->payload || event->size < sizeof(net_command_reply_event_t) + 1)
        return;
    const char *bytes = (const char *)event->payload;
    if (bytes[event->size - 1] != 0)
        return;
    net_command_reply_event_t head;
    memcpy(&head, bytes, sizeof head);
    const char *text = bytes + sizeof head;
    thread_mutex_lock(&g_cc.mutex);
    _cc_pending_t *p = g_cc.pending;
    while (p && p->id != head.request_id)
        p = p->next;
    // Replies for an unknown id or a finished call are dropped, so a second final reply cannot
    // replace a result the waiter may be reading.
    if (p && !p->done) {
        if (head.final) {
            p->error = head.error;
            mem_free(p->result);
            p->result = string_duplicate_alloc(text);
            p->done = 1;
        } else {
            if (p->count == p->capacity) {
                // Capacity goes 0, 4, 8, 16. If growing or copying fails, this line is lost but
                // the lines already stored and the call itself carry on.
                uint32_t capacity = p->capacity ? p->capacity * 2 : 4;
                char **grown = (char **)mem_realloc_q(p->lines, capacity * sizeof(char *));
                if (grown)
                    p->lines = grown, p->capacity = capacity;
            }
            char *copy = p->count < p->capacity ? (char *)mem_alloc_q(strlen(text) + 1) : nullptr;
            if (copy) {
                memcpy(copy, text, strlen(text) + 1);
                p->lines[p->count++] = copy;
            }
        }
        thread_cond_broadcast(&g_cc.cond);
    }
    thread_mutex_unlock(&g_cc.mutex);
}

static void _cc_manifest(event_t *event, void *user)
{
    (void)user;
    if (!event || !event->payload || event->size < 1)
        return;
    const char *text = (const char *)event->payload;
    if (text[event->size - 1] != 0)
        return;
    // An empty text withdraws the manifest: copy stays null and replaces the held one, which ends
    // operator status.
    char *copy = text[0] ? string_duplicate_alloc(text) : nullptr;
    thread_mutex_lock(&g_cc.mutex);
    bool held = g_cc.manifest != nullptr;
    mem_free(g_cc.manifest);
    g_cc.manifest = copy;
    thread_mutex_unlock(&g_cc.mutex);
    if (copy)
        logger_log(LOG_INFO, _CC_TAG, "Received the remote command manifest (Server.* is available)");
    else if (held)
        logger_log(LOG_INFO, _CC_TAG, "Operator role revoked (Server.* is no longer available)");
}

static void _cc_connection(event_t *event, void *user)
{
    (void)user;
    if (!event || !event->payload || event->size < 1)
        return;
    uint8_t state = ((const uint8_t *)event->payload)[0];
    // Entering the game sends an empty command with id 0, which matches no pending call, so
    // nothing waits for its answer.
    if (state == CLIENT_CONN_IN_GAME) {
        if (g_cc.net)
            client_network_command_send(g_cc.net, 0, "");
        return;
    }
    // These two states leave the manifest and waiting calls alone; any state other than these and
    // in-game is treated as the connection being gone.
    if (state == CLIENT_CONN_AWAITING_SERVER || state == CLIENT_CONN_SYNCING_ASSETS)
        return;
    thread_mutex_lock(&g_cc.mutex);
    _cc_abandon_all_locked();
    mem_free(g_cc.manifest);
    g_cc.manifest = nullptr;
    thread_mutex_unlock(&g_cc.mutex);
}

// ---- interface ----

bool client_commands_init(client_network_t *net)
{
    if (g_cc.initialised.load())
        return true;
    g_cc.net = net;
    if (!g_cc.sync_made) {
        if (!thread_mutex_init(&g_cc.mutex))
            return false;
        if (!thread_cond_init(&g_cc.cond)) {
            // Undone so that a later init can start again from the beginning, since sync_made is
            // still 0.
            thread_mutex_destroy(&g_cc.mutex);
            return false;
        }
        g_cc.sync_made = 1;
    }
    g_cc.counter.store(0);
    static const char *const names[3] = {"net:command_response", "net:command_manifest", "net:connection"};
    static const event_listener_fn_t handlers[3] = {_cc_response, _cc_manifest, _cc_connection};
    for (int i = 0; i < 3; i++) {
        uint32_t type = events_type_register(names[i]);
        g_cc.listeners[i] = type != EVENTS_TYPE_INVALID ? events_listen(type, handlers[i], nullptr) : 0;
    }
    // Set last, so _cc_rpc refuses calls until the mutex, counter and listeners are ready.
    g_cc.initialised.store(1);
    return true;
}

void client_commands_shutdown(void)
{
    // The exchange lets a single caller do the teardown; a repeated call, or one without init,
    // returns here.
    if (!g_cc.initialised.exchange(0))
        return;
    for (uint64_t &listener : g_cc.listeners) {
        if (listener)
            events_unlisten(listener);
        listener = 0;
    }
    thread_mutex_lock(&g_cc.mutex);
    _cc_abandon_all_locked();
    mem_free(g_cc.manifest);
    g_cc.manifest = nullptr;
    g_cc.session_count = 0;
    thread_mutex_unlock(&g_cc.mutex);
}

// Installs the three C functions first, then queues the prelude, which captures them in locals
// when it runs and would otherwise hold nil.
void client_commands_session_attach(console_session_t *session)
{
    if (!session)
        return;
    lua_State *L = console_session_state_lock(session);
    if (L) {
        lua_pushcfunction(L, _cc_rpc);
        lua_setglobal(L, "__server_rpc");
        lua_pushcfunction(L, _cc_json_decode);
        lua_setglobal(L, "__server_json_decode");
        lua_pushcfunction(L, _cc_manifest_json);
        lua_setglobal(L, "__server_manifest_json");
    }
    console_session_state_unlock(session);
    if (g_cc.sync_made) {
        thread_mutex_lock(&g_cc.mutex);
        // A session beyond the eighth is not recorded, but it still gets the functions and the
        // prelude.
        if (g_cc.session_count < _CC_SESSIONS)
            g_cc.sessions[g_cc.session_count++] = session;
        thread_mutex_unlock(&g_cc.mutex);
    }
    console_session_execute_quiet(session, _cc_prelude);
}

void client_commands_session_detach(console_session_t *session)
{
    if (!session || !g_cc.sync_made)
        return;
    thread_mutex_lock(&g_cc.mutex);
    for (uint32_t i = 0; i < g_cc.session_count; i++)
        if (g_cc.sessions[i] == session) {
            // The last entry fills the gap, so order is not kept: removing A from A, B, C leaves
            // C, B.
            g_cc.sessions[i] = g_cc.sessions[--g_cc.session_count];
            break;
        }
    thread_mutex_unlock(&g_cc.mutex);
}

bool client_commands_operator(void)
{
    if (!g_cc.sync_made)
        return false;
    thread_mutex_lock(&g_cc.mutex);
    bool held = g_cc.manifest != nullptr;
    thread_mutex_unlock(&g_cc.mutex);
    return held;
}

// No pending entry is made, so _cc_response finds no match for the answer. Taking the id from the
// shared counter keeps that answer from landing in a waiting call. True means the send was
// accepted, not that the command ran.
bool client_commands_execute_async(const char *line)
{
    if (!g_cc.initialised.load() || !g_cc.net || !line || !line[0])
        return false;
    uint32_t id = g_cc.counter.fetch_add(1) + 1;
    return client_network_command_send(g_cc.net, id, line);
}
