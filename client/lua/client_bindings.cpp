// The client's Lua tables: registration, chat, launch, connect, slots, the
// stored servers and the local worlds. See client_bindings.h.
#include "client/lua/client_bindings.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "client/control/ghost.h"
#include "client/control/lookat.h"
#include "client/launcher/launcher.h"
#include "client/program/identity.h"
#include "client/session/client_network.h"
#include "client/session/client_views.h"
#include "content/blocks.h"
#include "content/blocks_parse.h"
#include "engine/assets_load.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/console_session.h"
#include "engine/events.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"
#include "render/world/renderer.h"
#include "render/world/renderer_views.h"
#include "ui/ui_chat.h"
#include "world/console_lua_world.h"
#include "world/worlds.h"

// Exposes the client to Lua: each handler checks its Lua arguments, acts through the network
// client, renderer, launcher, config or worlds modules, and pushes a result.
// client_bindings_register publishes the shared network pointer before it hands the entry tables
// to the console, and client_bindings_shutdown clears it, so handlers here that need a connection
// test it for null. Slot addresses go through one parser before a move or set picks its packet.
// Stored servers are one JSON array under the config key "servers", rewritten whole on each
// change; local worlds are read and changed through the worlds module.
#define _CLIENT_BINDINGS_TAG "Client"
// Highest 1-based slot number an address may carry. One is subtracted before sending, so the
// largest value that goes out is 65534, which fits uint16_t.
#define _CB_SLOT_MAX 65535
// Sizes the fixed name arrays both when a world's disabled plugins are read and when they are
// stored. A Lua table with more names is cut off at this count without an error.
#define _CB_PLUGINS_MAX 64

// Borrowed pointer, never freed here. Load it once into a local and test that copy: a second load
// could return null if shutdown ran in between.
static std::atomic<client_network_t *> g_net{nullptr};
static std::atomic<bool> g_headless{false};
// 0 means no listener is installed. Registration tests it so that a repeated call does not listen
// twice, and shutdown sets it back to 0.
static uint64_t g_config_listener = 0;
// One read-modify-write of "servers" at a time, so two sessions cannot lose a change.
static std::mutex g_servers_lock;

// Unit step out of a block for each face index: 0 is -y, 1 is +y, 2 is -z, 3 is +z, 4 is -x, 5 is
// +x. Valid only for 0 to 5, so check the face before indexing.
static const int8_t face_off[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};

client_network_t *cb_net(void) { return g_net.load(); }
bool cb_headless(void) { return g_headless.load(); }
void client_bindings_headless_set(bool headless) { g_headless.store(headless); }

// The renderer's player dimension wins; when it has none, the spawn dimension of an in-game
// connection is used. On false *out is left untouched, which is why callers preset it to 0 and may
// ignore the result.
bool cb_client_dim(uint16_t *out)
{
    uint16_t dimension = 0;
    if (renderer_player_dim_get(&dimension)) {
        *out = dimension;
        return true;
    }
    client_network_t *net = cb_net();
    if (!net || client_network_state_get(net) != CLIENT_CONN_IN_GAME)
        return false;
    double position[3];
    // The call fills both a position and a dimension; only the dimension is used here.
    client_network_spawn_get(net, position, &dimension);
    *out = dimension;
    return true;
}

// Reads a block position from Lua, supplying the client's current dimension, or 0 when it is
// unknown. Bad input raises a Lua error, which does not return, so the result is true whenever the
// caller gets control back.
bool cb_cell_arg(lua_State *L, int idx, int32_t out[3])
{
    uint16_t dimension = 0;
    cb_client_dim(&dimension);
    if (!console_lua_pos_get_block_in(L, idx, out, dimension))
        luaL_argerror(L, idx, "position {x,y,z[,dim]} expected");
    return true;
}

// --- Client: chat, launch, connect --------------------------------------

static int _cb_msg(lua_State *L)
{
    const char *text = luaL_checkstring(L, 1);
    const char *player = luaL_optstring(L, 2, nullptr);
    // An empty player name counts as absent, so the text is shown as a client message rather than
    // as one from a nameless player.
    if (player && player[0])
        chat_player_message(player, text);
    else
        chat_client_message(text);
    return 0;
}

static int _cb_launch(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    // An empty key gives false without reaching the launcher. True means the child was started,
    // not that the session is connected: that follows later from the launcher's wait thread.
    lua_pushboolean(L, key[0] && launcher_singleplayer_start(key));
    return 1;
}

// Shared by Client.connect and ServerObject:join. It returns false when there is no network client
// or the address does not parse; otherwise it adds the local identity and returns what the connect
// call reports. A null password is passed on as an empty string.
static bool _cb_connect_to(const char *uri, const char *password)
{
    client_network_t *net = cb_net();
    if (!net)
        return false;
    // 46 bytes hold the longest textual IPv6 address together with its terminator.
    char host[46];
    uint16_t port = 0;
    if (!client_network_address_parse(uri, host, sizeof host, &port))
        return false;
    uint8_t uuid[16];
    char name[64];
    client_identity_get(uuid, name, sizeof name);
    return client_network_connect(net, host, port, uuid, name, password ? password : "");
}

static int _cb_connect(lua_State *L)
{
    const char *uri = luaL_checkstring(L, 1);
    const char *password = luaL_optstring(L, 2, "");
    lua_pushboolean(L, _cb_connect_to(uri, password));
    return 1;
}

static int _cb_disconnect(lua_State *L)
{
    const char *reason = luaL_optstring(L, 1, nullptr);
    client_network_t *net = cb_net();
    // Unlike connect, this raises an error instead of returning false. Only the disconnected state
    // is refused, so a connection that is not yet in game can also be ended here.
    if (!net || client_network_state_get(net) == CLIENT_CONN_DISCONNECTED)
        return luaL_error(L, "disconnect: not in a game");
    client_network_disconnect_reason(net, reason);
    return 0;
}

static int _cb_set_god_mode(lua_State *L)
{
    // A missing or nil argument means on. Lua treats every value except false and nil as true, so
    // setGodMode(0) also asks for god mode; only an explicit false turns it off.
    bool enabled = lua_isnoneornil(L, 1) ? true : lua_toboolean(L, 1) != 0;
    if (client_network_t *net = cb_net())
        client_network_godmode_send(net, enabled ? 1 : 0);
    return 0;
}

static int _cb_player_name(lua_State *L)
{
    uint8_t uuid[16];
    char name[64];
    client_identity_get(uuid, name, sizeof name);
    lua_pushstring(L, name);
    return 1;
}

// --- Slot addresses --------------------------------------------------------

static bool _cb_whole(const char *text, size_t length, long long *out)
{
    // The text may be a slice of a longer address with no terminator at its end, so it is copied
    // before parsing. 23 characters are enough for any signed 64-bit number, whose longest plain
    // form has 20 with the sign.
    if (length == 0 || length > 23)
        return false;
    char buffer[24];
    memcpy(buffer, text, length);
    buffer[length] = 0;
    char *end = nullptr;
    // strtoll leaves errno alone on success, so an old value would look like an overflow if it
    // were not cleared first.
    errno = 0;
    long long value = strtoll(buffer, &end, 10);
    // The whole slice must be the number: "12a" stops at the 'a' and fails, a lone "-" converts
    // nothing and fails, and a 20-digit number of nines sets errno. strtoll would accept a leading
    // space or plus, so those are refused by hand. A minus is allowed because coordinates can be
    // negative.
    if (errno != 0 || !end || *end != 0 || buffer[0] == ' ' || buffer[0] == '+')
        return false;
    *out = value;
    return true;
}

// Turns the 1-based number of an address into the 0-based slot that is sent: "1" gives 0 and
// "65535" gives 65534. "0", "-3", "65536" and an empty text raise an error against argument arg,
// so the subtraction cannot wrap.
static uint16_t _cb_slot_number(lua_State *L, int arg, const char *text)
{
    long long value = 0;
    if (!_cb_whole(text, strlen(text), &value) || value < 1 || value > _CB_SLOT_MAX)
        luaL_argerror(L, arg, "an entity slot address needs a slot number >= 1");
    return (uint16_t)(value - 1);
}

// True for an entity slot (0-based in *slot); *has_cell tells whether the
// address named a cell. Raises for a malformed entity address.
static bool _cb_entity_slot(lua_State *L, int arg, const char *text, uint16_t *slot, client_block_entity_cell_t *cell,
                            bool *has_cell)
{
    *has_cell = false;
    // The short form names no cell: "entity/3" gives slot 2 with *has_cell false, and callers then
    // pass a null cell to the network call.
    if (strncmp(text, "entity/", 7) == 0) {
        *slot = _cb_slot_number(L, arg, text + 7);
        return true;
    }
    // Text with neither prefix is not an error. It is taken as a player slot id, and the callers
    // pass it on unchanged.
    if (strncmp(text, "entity@", 7) != 0)
        return false;
    const char *at = text + 7;
    long long xyz[3];
    // The separator that must end each coordinate in turn. For "entity@10,-4,7/2" the loop reads
    // "10" up to a comma, "-4" up to the next comma and "7" up to the slash, leaving at on "2",
    // which becomes slot 1.
    const char *stops = ",,/";
    for (int i = 0; i < 3; i++) {
        const char *end = strchr(at, stops[i]);
        // The range is checked on the 64-bit value, before the casts to int32_t below, so an
        // oversized coordinate raises an error instead of wrapping to another cell.
        if (!end || !_cb_whole(at, (size_t)(end - at), &xyz[i]) || xyz[i] < INT32_MIN || xyz[i] > INT32_MAX)
            luaL_argerror(L, arg, "\"entity@x,y,z/<i>\" expected");
        at = end + 1;
    }
    *slot = _cb_slot_number(L, arg, at);
    // The address has no dimension part, so the cell is taken to be in the client's current
    // dimension, or in 0 when that is unknown.
    uint16_t dimension = 0;
    cb_client_dim(&dimension);
    cell->dimension = dimension;
    cell->x = (int32_t)xyz[0], cell->y = (int32_t)xyz[1], cell->z = (int32_t)xyz[2];
    *has_cell = true;
    return true;
}

static int _cb_move(lua_State *L)
{
    const char *from = luaL_checkstring(L, 1);
    const char *to = luaL_checkstring(L, 2);
    lua_Integer count = luaL_optinteger(L, 3, 0);
    // The count is clamped, not rejected: -5 becomes 0, and 5000000000 becomes 4294967295 instead
    // of wrapping to a small number. A missing count is also 0, which stands for the whole stack.
    uint32_t amount = count < 0 ? 0 : count > (lua_Integer)UINT32_MAX ? UINT32_MAX : (uint32_t)count;
    uint16_t from_slot = 0, to_slot = 0;
    client_block_entity_cell_t from_cell{}, to_cell{};
    bool from_has = false, to_has = false;
    // Both addresses are parsed before the connection is looked at, so a malformed entity address
    // raises an error even while offline, where a well-formed one just gives false.
    bool from_entity = _cb_entity_slot(L, 1, from, &from_slot, &from_cell, &from_has);
    bool to_entity = _cb_entity_slot(L, 2, to, &to_slot, &to_cell, &to_has);
    client_network_t *net = cb_net();
    // The kinds of the two addresses pick the call. Two player slots use the slot move, two entity
    // slots the shift. A mixed pair uses the block entity move, which takes the entity slot first
    // and the player slot id second in both directions; the flag tells the direction, 1 out of the
    // entity and 0 into it.
    bool ok = false;
    if (!net)
        ok = false;
    else if (!from_entity && !to_entity)
        ok = client_network_slot_move_send(net, from, to, amount);
    else if (from_entity && !to_entity)
        ok = client_network_block_entity_move_send(net, from_has ? &from_cell : nullptr, 1, from_slot, to, amount);
    else if (!from_entity && to_entity)
        ok = client_network_block_entity_move_send(net, to_has ? &to_cell : nullptr, 0, to_slot, from, amount);
    else
        ok = client_network_block_entity_shift_send(net, from_has ? &from_cell : nullptr, from_slot,
                                                    to_has ? &to_cell : nullptr, to_slot, amount);
    lua_pushboolean(L, ok);
    return 1;
}

// A table sets a stack and nil empties a player slot. Entity slots accept only a non-empty stack,
// which is sent as a spawn, so nil or an empty table raises an error for them.
static int _cb_set_slot(lua_State *L)
{
    const char *slot = luaL_checkstring(L, 1);
    uint16_t entity_slot = 0;
    client_block_entity_cell_t cell{};
    bool has_cell = false;
    bool entity = _cb_entity_slot(L, 1, slot, &entity_slot, &cell, &has_cell);
    client_network_t *net = cb_net();
    if (lua_istable(L, 2)) {
        lua_getfield(L, 2, "item");
        // A number is accepted and turned into text; other types count as no item. The text is
        // copied into a std::string because the Lua pointer need not stay valid once the value is
        // popped.
        std::string item = lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER ? lua_tostring(L, -1) : "";
        lua_pop(L, 1);
        lua_getfield(L, 2, "count");
        // A missing count means 1 when an item is named and 0 otherwise. So { item = "x" } sets a
        // single item, and an empty table sends the same empty stack as nil does for a player
        // slot.
        lua_Integer count = lua_isnumber(L, -1) ? lua_tointeger(L, -1) : (item.empty() ? 0 : 1);
        lua_pop(L, 1);
        // Negative counts raise an error here, while Client.move turns them into 0. Counts above
        // the 32-bit range are clamped in both.
        if (count < 0)
            return luaL_argerror(L, 2, "count must be >= 0");
        uint32_t amount = count > (lua_Integer)UINT32_MAX ? UINT32_MAX : (uint32_t)count;
        if (entity) {
            if (item.empty() || amount == 0)
                return luaL_argerror(L, 2, "an entity slot takes a { item, count } stack");
            // Without a connection the result is false and nothing is sent. Argument errors are
            // raised either way, since they are checked first.
            lua_pushboolean(L, net && client_network_block_entity_spawn_send(net, has_cell ? &cell : nullptr,
                                                                             entity_slot, item.c_str(), amount));
            return 1;
        }
        lua_pushboolean(L, net && client_network_inventory_set_send(net, slot, item.c_str(), amount));
        return 1;
    }
    // Other types, such as a bare item string, are refused rather than read as nil, so a mistyped
    // call cannot empty the slot.
    if (!lua_isnoneornil(L, 2))
        return luaL_argerror(L, 2, "a { item, count } stack or nil expected");
    if (entity)
        return luaL_argerror(L, 2, "an entity slot takes a { item, count } stack");
    lua_pushboolean(L, net && client_network_inventory_set_send(net, slot, "", 0));
    return 1;
}

// --- Placement preview and block light -------------------------------------

static int _cb_placement_preview(lua_State *L)
{
    renderer_placement_preview_t preview{};
    // preview.block is looked up only after the renderer has filled it in. nil is returned both
    // when there is no preview and when its block id has no definition.
    const block_def_t *def = renderer_placement_preview_get(&preview) ? blocks_def_by_id(preview.block) : nullptr;
    if (!def) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 7);
    lua_pushinteger(L, preview.x);
    lua_setfield(L, -2, "x");
    lua_pushinteger(L, preview.y);
    lua_setfield(L, -2, "y");
    lua_pushinteger(L, preview.z);
    lua_setfield(L, -2, "z");
    lua_pushstring(L, def->id ? def->id : "");
    lua_setfield(L, -2, "block");
    lua_pushinteger(L, preview.orientation);
    lua_setfield(L, -2, "orientation");
    lua_pushboolean(L, preview.snap);
    lua_setfield(L, -2, "snap");
    lua_pushboolean(L, preview.whole_model);
    lua_setfield(L, -2, "model");
    return 1;
}

static int _cb_block_light(lua_State *L)
{
    int32_t cell[3];
    // Without a position the crosshair target is used, moved one step out through the face that
    // was hit: block 5,64,5 aimed at on face 1 reads the light of 5,65,5. A face outside 0 to 5
    // leaves the target cell itself.
    if (lua_isnoneornil(L, 1)) {
        lookat_block_event_t target{};
        if (!lookat_current_get(&target)) {
            lua_pushnil(L);
            return 1;
        }
        cell[0] = target.x, cell[1] = target.y, cell[2] = target.z;
        if (target.face >= 0 && target.face < 6)
            for (int i = 0; i < 3; i++)
                cell[i] += face_off[target.face][i];
    } else {
        // A given position is read exactly as named, with no step out of a face. Bad input raises
        // an error here, so cell is filled on every path that goes on.
        cb_cell_arg(L, 1, cell);
    }
    uint8_t rgb[3] = {0, 0, 0}, sky = 0;
    if (!renderer_block_light_get(cell[0], cell[1], cell[2], rgb, &sky)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 4);
    lua_pushinteger(L, rgb[0]);
    lua_setfield(L, -2, "r");
    lua_pushinteger(L, rgb[1]);
    lua_setfield(L, -2, "g");
    lua_pushinteger(L, rgb[2]);
    lua_setfield(L, -2, "b");
    lua_pushinteger(L, sky);
    lua_setfield(L, -2, "sky");
    return 1;
}

// --- reload ----------------------------------------------------------------

bool client_bindings_reload(void)
{
    bool ok = assets_reload();
    client_network_t *net = cb_net();
    // The server part runs only while in game, and still runs when the local assets failed,
    // because the call stands to the left of the && on the next line. The result is false if
    // either part failed.
    if (net && client_network_state_get(net) == CLIENT_CONN_IN_GAME)
        ok = client_network_reload(net) && ok;
    return ok;
}

static int _cb_reload(lua_State *L)
{
    lua_pushboolean(L, client_bindings_reload());
    return 1;
}

// --- Servers ---------------------------------------------------------------

// Stored passwords are secrets: a session that runs downloaded or peer text
// never reaches the list.
static void _cb_servers_trusted(lua_State *L)
{
    // luaL_error does not return, so code after this call runs only for an allowed session. Each
    // Servers function and ServerObject method calls it first; a new one must do so before it
    // reads or writes the list.
    if (console_session_is_restricted(console_session_current(L)))
        luaL_error(L, "Servers: not available to this session");
}

// Loads the stored list and returns true only for a valid JSON array. On false the document may be
// in any state, so a caller that goes on to fill it has to call SetArray first.
static bool _cb_servers_read(json_doc_t *doc)
{
    char *text = config_json_get("servers");
    bool ok = text && json_parse(doc, text, strlen(text), nullptr, nullptr);
    // The text is released while the parsed document is still to be used, so json_parse must leave
    // no strings pointing into it.
    mem_free_q(text);
    return ok && doc->IsArray();
}

// Gives null when the member is absent or not a string. The pointer belongs to the document, so it
// must not outlive it or be kept across a change to that value.
static const char *_cb_member_string(const json_value_t &object, const char *key)
{
    auto it = object.FindMember(key);
    return it != object.MemberEnd() && it->value.IsString() ? it->value.GetString() : nullptr;
}

static int _cb_server_join(lua_State *L);
static int _cb_server_destroy(lua_State *L);

// Used twice: attached to each row pushed to Lua, and given to the console as the type's
// documentation. Entries with a null function describe plain fields that the row code sets itself,
// so keep both in step. The all-null entry ends the list.
static const console_member_t _cb_server_members[] = {
    {"name", nullptr, "ServerObject.name: its stored name"},
    {"uri", nullptr, "ServerObject.uri: its address"},
    {"password", nullptr, "ServerObject.password: its password, when one is stored"},
    {"join", _cb_server_join, "ServerObject:join() -> boolean: connect to it"},
    {"destroy", _cb_server_destroy, "ServerObject:destroy() -> boolean: forget it"},
    {nullptr, nullptr, nullptr},
};

// The stored member "address" appears in Lua as uri. A missing name or address becomes an empty
// string, while a missing password leaves the field nil. Lua copies the strings, so the row stays
// valid after the document is gone.
static void _cb_server_push_row(lua_State *L, const json_value_t &object)
{
    const char *name = _cb_member_string(object, "name");
    const char *address = _cb_member_string(object, "address");
    const char *password = _cb_member_string(object, "password");
    lua_createtable(L, 0, 5);
    lua_pushstring(L, name ? name : "");
    lua_setfield(L, -2, "name");
    lua_pushstring(L, address ? address : "");
    lua_setfield(L, -2, "uri");
    if (password) {
        lua_pushstring(L, password);
        lua_setfield(L, -2, "password");
    }
    console_members_set(L, _cb_server_members);
}

static int _cb_servers_list(lua_State *L)
{
    _cb_servers_trusted(L);
    json_doc_t doc;
    lua_newtable(L);
    // A missing or unreadable list gives an empty table rather than nil, so scripts can loop over
    // the result without a check.
    if (!_cb_servers_read(&doc))
        return 1;
    // Counted apart from the array position so that skipped elements leave no hole: an object, a
    // number and an object become rows 1 and 2.
    int index = 1;
    for (const json_value_t &element : doc.GetArray()) {
        if (!element.IsObject())
            continue;
        _cb_server_push_row(L, element);
        lua_rawseti(L, -2, index++);
    }
    return 1;
}

static int _cb_servers_get(lua_State *L)
{
    _cb_servers_trusted(L);
    const char *name = luaL_checkstring(L, 1);
    json_doc_t doc;
    if (_cb_servers_read(&doc))
        for (const json_value_t &element : doc.GetArray()) {
            const char *stored = element.IsObject() ? _cb_member_string(element, "name") : nullptr;
            // The first match wins. Servers.create does not refuse a name that is already stored,
            // so later entries with the same name are reached only through the list.
            if (stored && strcmp(stored, name) == 0) {
                _cb_server_push_row(L, element);
                return 1;
            }
        }
    lua_pushnil(L);
    return 1;
}

// Replaces the whole stored list; if the document cannot be written as JSON, the old list stays.
// Callers hold g_servers_lock from their read to this write, otherwise a change made in between
// would be lost.
static bool _cb_servers_write(const json_doc_t &doc)
{
    std::string text;
    if (!json_write(&doc, 0, &text))
        return false;
    config_json_set("servers", text.c_str());
    return true;
}

static int _cb_servers_create(lua_State *L)
{
    _cb_servers_trusted(L);
    const char *name = luaL_checkstring(L, 1);
    const char *uri = luaL_checkstring(L, 2);
    const char *password = lua_type(L, 3) == LUA_TSTRING ? lua_tostring(L, 3) : nullptr;
    // Taken after the argument checks, because those can raise a Lua error and leave the function,
    // which must not happen while the lock is held.
    std::lock_guard<std::mutex> guard(g_servers_lock);
    json_doc_t doc;
    // With no usable list yet, start from an empty array, so the first server can be stored.
    if (!_cb_servers_read(&doc))
        doc.SetArray();
    auto &alloc = doc.GetAllocator();
    // The name, address and password are copied with the document's allocator, so they do not
    // depend on Lua's strings. PushBack moves the entry into the array and leaves entry itself
    // null. An empty password is not stored at all.
    json_value_t entry(rapidjson::kObjectType);
    entry.AddMember("name", json_value_t(name, alloc), alloc);
    entry.AddMember("address", json_value_t(uri, alloc), alloc);
    if (password && password[0])
        entry.AddMember("password", json_value_t(password, alloc), alloc);
    doc.PushBack(entry, alloc);
    lua_pushboolean(L, _cb_servers_write(doc));
    return 1;
}

// Works from the fields of the table it is called on, not from the stored list, so a script that
// changes uri or password on the row connects with the changed values.
static int _cb_server_join(lua_State *L)
{
    _cb_servers_trusted(L);
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_getfield(L, 1, "uri");
    lua_getfield(L, 1, "password");
    // After the two pushes uri is at -2 and password at -1. Both stay on the stack until the
    // connect call is done, which keeps their strings alive.
    const char *uri = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : nullptr;
    const char *password = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    lua_pushboolean(L, cb_net() && uri && _cb_connect_to(uri, password));
    return 1;
}

static int _cb_server_destroy(lua_State *L)
{
    _cb_servers_trusted(L);
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_getfield(L, 1, "name");
    const char *name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
    // A row without a usable name, including one stored with none and pushed as an empty string,
    // cannot be forgotten this way and gives false.
    if (!name || !name[0]) {
        lua_pushboolean(L, 0);
        return 1;
    }
    std::lock_guard<std::mutex> guard(g_servers_lock);
    // The list is rebuilt without the matching entries, and every entry with that name goes:
    // destroying "a" from a, b, a leaves only b.
    json_doc_t old_doc, new_doc;
    new_doc.SetArray();
    bool removed = false;
    if (_cb_servers_read(&old_doc))
        for (json_value_t &element : old_doc.GetArray()) {
            if (!element.IsObject())
                continue;
            const char *stored = _cb_member_string(element, "name");
            if (stored && strcmp(stored, name) == 0) {
                removed = true;
                continue;
            }
            // A JSON value's memory belongs to its document's allocator, so the kept entry is
            // deep-copied into the new document rather than moved across.
            new_doc.PushBack(json_value_t(element, new_doc.GetAllocator()), new_doc.GetAllocator());
        }
    bool written = _cb_servers_write(new_doc);
    // True only when something matched and the new list was written; an unknown name gives false.
    lua_pushboolean(L, removed && written);
    return 1;
}

// --- LocalWorlds -----------------------------------------------------------

static int _cb_localworld_delete(lua_State *L);

static const console_member_t _cb_localworld_members[] = {
    {"key", nullptr, "LocalWorldObject.key: its folder key"},
    {"path", nullptr, "LocalWorldObject.path: its folder path"},
    {"name", nullptr, "LocalWorldObject.name: its display name"},
    {"seed", nullptr, "LocalWorldObject.seed: a decimal STRING (64-bit, exact), when set"},
    {"disabled_plugins", nullptr, "LocalWorldObject.disabled_plugins: the plugin names this world runs without"},
    {"delete", _cb_localworld_delete, "LocalWorldObject:delete() -> boolean: delete the folder (not the open world)"},
    {nullptr, nullptr, nullptr},
};

static void _cb_localworld_push_row(lua_State *L, const world_entry_t *entry)
{
    lua_createtable(L, 0, 6);
    lua_pushstring(L, entry->key);
    lua_setfield(L, -2, "key");
    lua_pushstring(L, entry->path ? entry->path : "");
    lua_setfield(L, -2, "path");
    // A world without a display name is shown under its folder key, so name is never nil.
    lua_pushstring(L, entry->display_name ? entry->display_name : entry->key);
    lua_setfield(L, -2, "name");
    // Seeds are unsigned 64-bit but are saved as signed, so 18446744073709551615 is stored as -1;
    // the cast back restores the same bits. Larger positive integers written into the file
    // directly take the unsigned branch, and a fractional number loses its fraction.
    const json_value_t *seed = entry->root && entry->root->IsObject() ? json_member(entry->root, "seed") : nullptr;
    if (seed && seed->IsInt64())
        console_lua_seed_push(L, (uint64_t)seed->GetInt64());
    else if (seed && seed->IsUint64())
        console_lua_seed_push(L, seed->GetUint64());
    else if (seed && seed->IsNumber())
        console_lua_seed_push(L, (uint64_t)(int64_t)seed->GetDouble());
    // Runs exactly when one of the branches above pushed a value, since each of them implies a
    // number. Without the test, a world with no seed would have setfield take the row table itself
    // off the stack.
    if (seed && seed->IsNumber())
        lua_setfield(L, -2, "seed");
    char names[_CB_PLUGINS_MAX][WORLDS_PLUGIN_NAME_SLOT];
    size_t count = worlds_disabled_plugins_get(entry->key, names, _CB_PLUGINS_MAX);
    lua_createtable(L, (int)count, 0);
    // Bounded by the array size as well as by count, so a count above the capacity cannot read
    // past the names that fit.
    for (size_t i = 0; i < count && i < _CB_PLUGINS_MAX; i++) {
        lua_pushstring(L, names[i]);
        lua_rawseti(L, -2, (int)i + 1);
    }
    lua_setfield(L, -2, "disabled_plugins");
    console_members_set(L, _cb_localworld_members);
}

static int _cb_localworlds_list(lua_State *L)
{
    world_entry_t **list = worlds_list();
    lua_newtable(L);
    // The array ends with a null pointer, and a null array gives an empty table.
    for (int i = 0; list && list[i]; i++) {
        _cb_localworld_push_row(L, list[i]);
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

static int _cb_localworlds_get(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    world_entry_t **list = worlds_list();
    for (int i = 0; list && list[i]; i++)
        if (strcmp(list[i]->key, key) == 0) {
            _cb_localworld_push_row(L, list[i]);
            return 1;
        }
    lua_pushnil(L);
    return 1;
}

// Reads the names table at idx (array part up to the first nil, at most 64)
// and stores them; raises for a name that is not a string.
static bool _cb_disabled_plugins_set(lua_State *L, const char *key, int idx)
{
    luaL_checktype(L, idx, LUA_TTABLE);
    // Owns copies of the names, so that pointers stays valid after each Lua value is popped. The
    // array never grows, so its strings do not move while pointers refers to them.
    std::string names[_CB_PLUGINS_MAX];
    const char *pointers[_CB_PLUGINS_MAX];
    size_t count = 0;
    // { "a", "b", nil, "c" } stores two names, since the first nil ends the list. An empty table
    // passes on zero names.
    for (; count < _CB_PLUGINS_MAX; count++) {
        lua_rawgeti(L, idx, (int)count + 1);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        // Tests the exact type because Lua's own string check would also accept numbers. The error
        // call does not return; the comparison only gives the statement a bool type.
        if (lua_type(L, -1) != LUA_TSTRING)
            return luaL_argerror(L, 2, "plugin names must be strings") != 0;
        names[count] = lua_tostring(L, -1);
        lua_pop(L, 1);
        pointers[count] = names[count].c_str();
    }
    return worlds_disabled_plugins_set(key, pointers, count);
}

static int _cb_localworlds_set_disabled(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    lua_pushboolean(L, _cb_disabled_plugins_set(L, key, 2));
    return 1;
}

static int _cb_localworlds_create(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    char key[64];
    // The folder key is derived from the name and can differ from it. An empty name, or one that
    // yields no key, gives nil before anything is created.
    if (!name[0] || !worlds_key_from_name(name, key, sizeof key)) {
        lua_pushnil(L);
        return 1;
    }
    uint64_t seed = 0;
    bool seeded = false;
    // The seed is checked before worlds_create, so a bad one raises an error without leaving a
    // folder behind.
    if (!lua_isnoneornil(L, 2)) {
        if (!console_lua_seed_get(L, 2, &seed))
            return luaL_error(L, "LocalWorlds.create: seed must be a decimal string (or a number)");
        seeded = true;
    }
    // The world's starting data: the display name as given, and a seed only when the caller passed
    // one. The seed is cast to signed with all 64 bits kept, and the row code casts it back.
    json_doc_t doc;
    doc.SetObject();
    doc.AddMember("name", json_value_t(name, doc.GetAllocator()), doc.GetAllocator());
    if (seeded)
        doc.AddMember("seed", json_value_t((int64_t)seed), doc.GetAllocator());
    if (!worlds_create(key, &doc)) {
        lua_pushnil(L);
        return 1;
    }
    // Runs after worlds_create, once the key belongs to a created world. The pushed option table
    // is on top of the stack, so lua_gettop gives its index. An opts table without
    // disabled_plugins changes nothing.
    if (lua_istable(L, 3)) {
        lua_getfield(L, 3, "disabled_plugins");
        if (lua_istable(L, -1) && !_cb_disabled_plugins_set(L, key, lua_gettop(L))) {
            lua_pushnil(L);
            return 1;
        }
        lua_pop(L, 1);
    }
    lua_pushstring(L, key);
    return 1;
}

static int _cb_localworlds_rename(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    const char *name = luaL_checkstring(L, 2);
    char running[64];
    // Refused with a warning only when the launcher reports this world as the one its child runs
    // and the session is connected to that child. Other worlds can be renamed during a game.
    if (launcher_singleplayer_world_get(running, sizeof running) && strcmp(running, key) == 0) {
        logger_log(LOG_WARN, "Launcher", "Cannot rename world '%s': it is the running singleplayer world", key);
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, worlds_name_set(key, name));
    return 1;
}

static int _cb_localworld_delete(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_getfield(L, 1, "key");
    const char *key = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
    // A table without a usable key gives false before the worlds module is asked, so an empty key
    // never reaches the delete call.
    lua_pushboolean(L, key && key[0] && worlds_delete(key));
    return 1;
}

// --- Registration ----------------------------------------------------------

static void _cb_config_changed(event_t *event, void *user)
{
    (void)user;
    client_network_t *net = cb_net();
    // An empty payload is refused here because the next test reads the byte at size - 1.
    if (!net || !event || !event->payload || event->size == 0)
        return;
    const char *key = (const char *)event->payload;
    // The payload is the changed key, with its terminator counted in size. Checking that last byte
    // first keeps strcmp from running past the payload.
    if (key[event->size - 1] != 0 || strcmp(key, "player.name") != 0)
        return;
    // The event carries only the key, so the new name is read from the config. The returned string
    // is owned here and freed below; an empty name is not sent to the server.
    char *name = config_string_get("player.name");
    if (name && name[0])
        client_network_rename(net, name);
    mem_free_q(name);
}


// One Lua function to register. A null table makes it a global, as with reload and isServer;
// otherwise it becomes a member of that table.
struct _cb_entry_t {
    const char *table;
    const char *name;
    lua_CFunction function;
    const char *help;
};

// Keep each help text in step with its handler's arguments and results, since it is what the
// console is given to describe the function.
static const _cb_entry_t _cb_client_first[] = {
    {"Client", "msg", _cb_msg, "Client.msg(text[, player]): show a chat message locally (rich-text markup)"},
    {"Client", "launch", _cb_launch, "Client.launch(worldkey): start a singleplayer game"},
    {"Client", "connect", _cb_connect, "Client.connect(uri[, password]): join a multiplayer server"},
    {"Client", "disconnect", _cb_disconnect,
     "Client.disconnect([reason]): leave the current game, optionally showing a reason"},
    {"Client", "setGodMode", _cb_set_god_mode,
     "Client.setGodMode([enabled]): request creative free-fly (operators only; default true)"},
    {"Client", "isGodMode", cb_is_god_mode,
     "Client.isGodMode() -> boolean: the server has granted creative free-fly"},
    {"Client", "pickTarget", cb_pick_target,
     "Client.pickTarget(): { item, shape } of the matter under the crosshair (the aimed layer; shape only for a "
     "shaped cell), nil when it has no item form"},
    {"Client", "selectedHand", cb_selected_hand,
     "Client.selectedHand(): the selected hand's slot id (\"base:left_hand\" / \"base:right_hand\")"},
    {"Client", "setBuildShape", cb_set_build_shape,
     "Client.setBuildShape(id): the active hand's build shape (a shape index; 0 = full)"},
    {"Client", "buildShape", cb_build_shape, "Client.buildShape() -> integer: the active hand's build shape index"},
    {"Client", "move", _cb_move,
     "Client.move(from, to[, count]) -> boolean: move/merge/swap a stack between two slot addresses \xE2\x80\x94 a "
     "player slot id or \"entity/<i>\" (the open block entity's slot i, 1-based); 0/absent = all"},
    {"Client", "setSlot", _cb_set_slot,
     "Client.setSlot(slot, stack) -> boolean: set one of your slots outright to { item, count } (server-validated); "
     "nil empties it; on \"entity/<i>\" it adds a fresh stack (god mode)"},
    {"Client", "itemUse", cb_item_use,
     "Client.itemUse{ x, y, z, face, hand, shape, layer, action }: send an ITEM_USE (no prediction; action absent = "
     "the god-mode break)"},
    {"Client", "itemPlace", cb_item_place,
     "Client.itemPlace{ x, y, z, face, hand, ox, oy, oz, orient, target, count }: send an ITEM_PLACE of the hand's "
     "item (no prediction)"},
    {"Client", "placeBlock", cb_place_block,
     "Client.placeBlock{ x, y, z, block, shape, orientation, hand, layer }: send a BLOCK_ACTION (layer 0) / "
     "LAYER_ACTION SET paid from `hand` (no prediction)"},
    {"Client", "drop", cb_drop,
     "Client.drop(slot[, count]) -> boolean: throw a player slot's stack where the crosshair aims (0 = all)"},
    {"Client", "remoteAsync", cb_remote_async,
     "Client.remoteAsync(code): run a server command without waiting for its reply"},
    {"Client", "playerName", _cb_player_name, "Client.playerName(): this client's display name"},
    {"Client", "isOperator", cb_is_operator,
     "Client.isOperator(): true while this player is an operator (Server.* is available)"},
    {"Client", "isConnected", cb_is_connected,
     "Client.isConnected() -> boolean: the connection is fully in-game (PLAYING)"},
    {"Client", "isWorldReady", cb_is_world_ready,
     "Client.isWorldReady(): true once the render session is up and the terrain under the camera is meshed "
     "(headless: once the chunks around the player are here)"},
    {"Client", "blockEntityOpen", cb_block_entity_open,
     "Client.blockEntityOpen(pos[, hand]): open a cell's block entity view (the server streams it while open); hand "
     "\"right\" (default) / \"left\" is offered first, \"none\" offers nothing (the wrench's side window)"},
    {"Client", "blockEntityView", cb_block_entity_view,
     "Client.blockEntityView([pos]): { json, gen, gone } of that cell's open view (default: the newest), nil when "
     "none arrived"},
    {"Client", "blockEntityClose", cb_block_entity_close,
     "Client.blockEntityClose([pos]): close that cell's block entity view, or every one"},
    {"Client", "blockEntityViews", cb_block_entity_views,
     "Client.blockEntityViews() -> { {x, y, z}, ... }: the open block entity views' cells, oldest first"},
    {"Client", "multiblockAt", cb_multiblock_at,
     "Client.multiblockAt(pos): { pattern, rotation, master, is_master } of the cell's multiblock as the client "
     "knows it, or nil"},
    {"Client", "requestChunks", cb_request_chunks,
     "Client.requestChunks(pos [, radius=1]): ask for the chunks (a cube of half-extent `radius` chunks) around a "
     "block position that the client does not hold yet; returns how many were requested. The server serves only "
     "chunks near the player (SERVER_NETWORK_CHUNK_REQUEST_RADIUS): for a far place, teleport there and wait for "
     "chunksLoaded"},
    {"Client", "chunksLoaded", cb_chunks_loaded,
     "Client.chunksLoaded(pos [, radius=1]): true once the client holds every chunk of that cube"},
    {"Client", "dimension", cb_dimension,
     "Client.dimension(): the dimension key this client is in (its chunk store, cellAt, the stream), nil when not "
     "in a world"},
    {"Client", "cellAt", cb_cell_at,
     "Client.cellAt(pos): { id, fill, phase, color (its paint, nil when none), layers = { { id, top, phase }, ... }, "
     "field } \xE2\x80\x94 the cell as the client holds it (what is drawn, edit prediction included), nil when not "
     "loaded; compare with the server's getBlock to tell a sync bug from a physics one"},
    {"Client", "gasesAt", cb_gases_at,
     "Client.gasesAt(pos): { { id, quantity }, ... }, vacuum \xE2\x80\x94 the cell's gas record as the client holds "
     "it (empty = only the medium) and whether the cell is vacuum (the medium is absent)"},
    {"Client", "blockPhysics", cb_block_physics,
     "Client.blockPhysics(pos): { temperature, pressure, mass, heat_capacity, latent_j, latent_need_j, phase, awake, "
     "has_data, status, support, support_reach, entity } | nil \xE2\x80\x94 the server's physics readout of the "
     "cell, never waiting: asks (~4 Hz) and returns the held reply when it is for this cell, nil until then"},
    {"Client", "state", cb_state,
     "Client.state() -> string: \"DISCONNECTED\", \"LAUNCHING\", \"CONNECTING\" or \"PLAYING\""},
    {"Client", "stats", cb_stats,
     "Client.stats() -> table: live connection diagnostics { state, host, port, ping_ms, packets_sent, "
     "packets_recv, tick_rate, tps, tick_ms }"},
    {"Client", "memory", cb_memory,
     "Client.memory(): where the process's memory is, in MB (process / chunks / renderer; renderer.frame numbers "
     "the frame that measured it; renderer.lod counts far terrain: cached, slots, drawn, pending, downsampling, "
     "meshing, seeding, loaded from the disk cache)"},
    {"Client", "gpuStats", cb_gpu_stats,
     "Client.gpuStats(): { cpu_frame, fps } + per-pass GPU ms { frame, shadow, scene, clouds, fluid_copy, fluid_ssr, "
     "volumetric, bloom, final } + { chunks, mesh_backlog, width, height, msaa, msaa_max } + scene load { "
     "scene_chunks, scene_bricks, scene_hidden, scene_draws, scene_triangles } + shadow load { shadow_dim, "
     "shadow_extent, shadow_chunks, shadow_draws, shadow_triangles }, nil before the Vulkan context exists"},
    {"Client", "memoryTrim", cb_memory_trim,
     "Client.memoryTrim(): hand the allocator's free heap back to the OS; returns { before, after, supported } (RSS "
     "MB)"},
    {"Client", "inventory", cb_inventory,
     "Client.inventory() -> table: your inventory { [slot] = { item, count, temperature, paint, status, content, "
     "... } } (read-only)"},
    {nullptr, "reload", _cb_reload,
     "reload(): re-read the local assets (theme, UI), re-sync the server's and rebuild shaders without "
     "reconnecting"},
    {nullptr, "isServer", cb_is_server, "isServer(): false on the client"},
};

// Registered after the first list and the two object types. It may add to a table that already has
// entries, as the two Client functions at its end do.
static const _cb_entry_t _cb_tables[] = {
    {"Servers", "list", _cb_servers_list, "Servers.list() -> table: every stored ServerObject"},
    {"Servers", "create", _cb_servers_create, "Servers.create(name, uri[, password]): store a server"},
    {"Servers", "get", _cb_servers_get, "Servers.get(name) -> ServerObject: a stored server, nil when none"},
    {"LocalWorlds", "list", _cb_localworlds_list,
     "LocalWorlds.list(): array of local world folders {key, path, name, seed (decimal string), disabled_plugins, "
     "delete}"},
    {"LocalWorlds", "get", _cb_localworlds_get,
     "LocalWorlds.get(key) -> LocalWorldObject: a local world folder, nil when none"},
    {"LocalWorlds", "create", _cb_localworlds_create,
     "LocalWorlds.create(name[, seed][, opts]): pre-create a local world folder, returns its KEY (the ASCII slug of "
     "the name) or nil; seed is a decimal STRING (64-bit, exact); opts.disabled_plugins = { names } disables plugins "
     "for it"},
    {"LocalWorlds", "setDisabledPlugins", _cb_localworlds_set_disabled,
     "LocalWorlds.setDisabledPlugins(key, { names }): the plugins its singleplayer server starts WITHOUT "
     "(worlds/<key>/disabled_plugins.json)"},
    {"LocalWorlds", "rename", _cb_localworlds_rename,
     "LocalWorlds.rename(key, name): set a local world's display name (any UTF-8) in its world.json; the folder key "
     "never changes. false while it is open"},
    {"Weather", "at", cb_weather_at,
     "Weather.at(): the weather over the camera { id, name, wind_speed, wind_dir } (id \"\" = clear) \xE2\x80\x94 "
     "the server's Weather.at(pos) shape"},
    {"Weather", "blob", cb_weather_blob,
     "Weather.blob([pos]): the weather blob over a position (camera's by default) \xE2\x80\x94 { x, z (site, in "
     "climate cells), cells, vapour_band (nil when unsynced or the dimension keeps no vapour) }"},
    {"Climate", "at", cb_climate_at,
     "Climate.at(): the climate cell under the camera { id, name, description, pollution, pollution_amount, season, "
     "season_count, season_id, season_name }"},
    {"Sky", "weather", cb_sky_weather,
     "Sky.weather(): what the sky renders { intensity, overlay, id, name, coverage, fog, wind_speed, wind_dir, "
     "cloud_height, cloud_thickness, cloud_density, cloud_wind_speed, cloud_wind_dir, volumetric }"},
    {"Sky", "setWeather", cb_sky_set_weather,
     "Sky.setWeather(id[, intensity]): pin the rendered weather to a ns:weather/x definition (clear/auto resumes "
     "sync); visual only"},
    {"Sky", "strike", cb_sky_strike,
     "Sky.strike(pos[, r, g, b[, intensity]]): flash a local lightning strike (render-only)"},
    {"Sky", "map", cb_sky_map,
     "Sky.map([radius=12]): ASCII coverage map of the synced distant weather around the camera ('.'-9, wet cells "
     "A-I, '@' = you)"},
    {"Sky", "cell", cb_sky_cell,
     "Sky.cell([pos]): the distant-weather map cell the cloud deck reads there (camera's by default) \xE2\x80\x94 { "
     "coverage, wetness, thickness, density, altitude, x, z, cell_x, cell_z } or nil outside the map"},
    {"Actions", "current", cb_actions_current,
     "Actions.current(): the crosshair use-action list { primary, secondary, selected, holding, progress, entries } "
     "or nil"},
    {"Client", "placementPreview", _cb_placement_preview,
     "Client.placementPreview(): where the right click would place the held block \xE2\x80\x94 { x, y, z, block, "
     "orientation, snap, model } or nil"},
    {"Client", "blockLight", _cb_block_light,
     "Client.blockLight([pos]): the mesher's light at a cell (crosshair target by default) \xE2\x80\x94 { r, g, b, "
     "sky } levels 0..15, or nil"},
};

// The register call stands to the left of && ok, so one failure does not stop the rest: every
// entry is tried, and the result is false if any of them failed.
static bool _cb_register_all(const _cb_entry_t *entries, size_t count)
{
    bool ok = true;
    for (size_t i = 0; i < count; i++)
        ok = console_command_register(entries[i].table, entries[i].name, entries[i].function, nullptr,
                                      entries[i].help) &&
             ok;
    return ok;
}

bool client_bindings_register(client_network_t *net)
{
    // Stored before anything is registered, so a handler or the config listener that runs at once
    // already finds the connection.
    g_net.store(net);
    uint32_t changed = events_type_register("config:changed");
    // A second call keeps the listener from the first, which still works with a new connection
    // because the callback loads the pointer each time. An invalid event type only means that name
    // changes are not followed; it does not make registration fail.
    if (changed != EVENTS_TYPE_INVALID && !g_config_listener)
        g_config_listener = events_listen(changed, _cb_config_changed, nullptr);
    bool ok = _cb_register_all(_cb_client_first, sizeof _cb_client_first / sizeof _cb_client_first[0]);
    ok = console_type_document("LocalWorldObject", "A local world folder (LocalWorlds.list/get)",
                               _cb_localworld_members) &&
         ok;
    ok = console_type_document("ServerObject", "A stored server (Servers.list/get)", _cb_server_members) && ok;
    ok = _cb_register_all(_cb_tables, sizeof _cb_tables / sizeof _cb_tables[0]) && ok;
    return ok;
}

void client_bindings_shutdown(void)
{
    // The listener goes first and the pointer last. The console functions are not unregistered, so
    // one called later sees a null connection. Call this before the network client is destroyed,
    // since the pointer is only borrowed.
    if (g_config_listener)
        events_unlisten(g_config_listener);
    // Back to 0 so that a later client_bindings_register installs a new listener.
    g_config_listener = 0;
    g_net.store(nullptr);
}
